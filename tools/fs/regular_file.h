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
    Os,           // `code` holds the errno
    Directory,    // a folder stands at the path
    NotRegular,   // something other than a file or a folder stands there
    HardLinked,   // the file has other names (`code` holds their number, this one included)
    NotRestored,  // a write failed (`code` holds the errno) and the old content could not be put back
  };
  Kind kind = Kind::Os;
  int code = 0;

  /// The system's text: "{message} (os error {n})", for a folder "Is a directory (os error 21)", for
  /// HardLinked "the file has {n} hard links and may lie outside the workspace roots; nothing was
  /// written", for NotRestored "{message} (os error {n}); the old content could not be written back, so
  /// the file may hold part of the new", otherwise "not a regular file".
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

/// Writes `content` to `name` in the open `folder`, in place: no temporary file, no rename (the file
/// keeps its inode, owner and mode). With OtherLinks::Refuse a file with more than one name fails with
/// Kind::HardLinked before any byte of it changes. A write that fails (a full disk) changes nothing,
/// byte for byte, whatever the file system: a file that this call made is removed again, and one that
/// stood there keeps its content and its size (room a reservation took is given back; where no room can
/// be reserved, the new bytes beyond the old end go in first, and old bytes written over are written
/// back into their own blocks). Truncate reads the old bytes for that: a file that may be written but
/// not read fails with EACCES.
[[nodiscard]] std::expected<void, FileError> write_regular_file(int folder, const std::string& name,
                                                                std::string_view content, WriteMode mode,
                                                                OtherLinks others);

}  // namespace tolvar::tools::fs
