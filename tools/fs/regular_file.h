#pragma once
// Reading and writing regular files at a resolved path, following no link on the way (tools/nofollow.h).
//
// Only regular files are read or written: a folder fails with EISDIR, and a named pipe, socket or device
// fails as "not a regular file" without being waited on (pipes are opened non-blocking, and a writer
// never blocks for want of a reader).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tools/fs/nofollow.h"

namespace tolvar::tools::fs {

struct FileError {
  enum class Kind {
    Os,          // `code` holds the errno
    Directory,   // a folder stands at the path
    NotRegular,  // something other than a file or a folder stands there
    HardLinked,  // the file has other names (`code` holds their number, this one included)
  };
  Kind kind = Kind::Os;
  int code = 0;

  /// The system's text: "{message} (os error {n})", for a folder "Is a directory (os error 21)", for
  /// HardLinked "the file has {n} hard links and may lie outside the workspace roots; nothing was
  /// written", otherwise "not a regular file".
  [[nodiscard]] std::string text() const;

  bool operator==(const FileError&) const = default;
};

struct OpenedFile {
  UniqueFd fd;
  /// The size when it was opened.
  std::uint64_t size = 0;
};

/// Opens the regular file at `path` (a resolved path) for reading.
[[nodiscard]] std::expected<OpenedFile, FileError> open_regular_file(const std::filesystem::path& path);

/// Reads the whole regular file at `path`; fails with EFBIG, before reading anything, when it is larger than
/// `limit` bytes (also when it grows past them while being read).
[[nodiscard]] std::expected<std::string, FileError> read_regular_file(const std::filesystem::path& path,
                                                                      std::uint64_t limit);

/// The number of names (hard links) of the regular file at `path`, not following a link there; 0 when no
/// regular file stands there or it cannot be looked at.
[[nodiscard]] std::uint64_t regular_file_links(const std::filesystem::path& path);

/// Whether a write goes ahead when the file has other names besides the one written to. One of them
/// may lie outside the workspace roots, so only a write that was approved as one outside them may.
enum class OtherLinks { Refuse, Allow };

enum class WriteMode {
  CreateNew,  // fails with EEXIST when anything stands at the name, a dangling link included
  Truncate,   // created when missing, emptied otherwise
  Append,     // created when missing
};

/// Writes `content` to `name` in the open `folder`, in place: no temporary file, no rename. With
/// OtherLinks::Refuse a file with more than one name fails with Kind::HardLinked before any byte of it
/// changes. A file that this call made is removed again when the write fails (a full disk), so a failed
/// write leaves no file that was not there before; a file that stood there keeps its content when the
/// room for the new bytes cannot be had (where the file system can reserve room), and an append that
/// fails halfway is taken back.
[[nodiscard]] std::expected<void, FileError> write_regular_file(int folder, const std::string& name,
                                                                std::string_view content, WriteMode mode,
                                                                OtherLinks others);

}  // namespace tolvar::tools::fs
