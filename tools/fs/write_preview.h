#pragma once
// The current text of a file and the diff that the approval question of fs_write and fs_edit shows.
//
// The preview has to appear quickly whatever the file: it reads at most 8 MiB of the current file, diffs
// at most about a million lines (the diff's memory grows with their number: a few hundred bytes each)
// and gives the diff about a second; beyond any of these it shows a one-line note in place of the diff:
//
//   "(no preview: the file is larger than 8 MiB)"
//   "(no preview: the change is too large to show)"
//   "(no preview: the current file is not UTF-8 text)"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/runtime/clock.h"
#include "tools/fs/regular_file.h"

namespace tolvar::tools::fs {

/// The most bytes of the current file a preview reads.
inline constexpr std::uint64_t kPreviewReadLimit = 8u << 20;
/// The most line breaks ("\n" or "\r", both texts together) a preview diffs.
inline constexpr std::size_t kPreviewMaxLines = std::size_t{1} << 20;
/// About how long a preview's diff may take.
inline constexpr std::chrono::seconds kPreviewDiffTime{1};

inline constexpr std::string_view kPreviewFileTooLarge = "(no preview: the file is larger than 8 MiB)";
inline constexpr std::string_view kPreviewChangeTooLarge = "(no preview: the change is too large to show)";
inline constexpr std::string_view kPreviewNotUtf8 = "(no preview: the current file is not UTF-8 text)";

/// What a preview found at the path.
struct CurrentFile {
  enum class State {
    Unreadable,  // nothing there, or nothing that can be read as a regular file (`error` says why)
    Text,        // `text` holds the whole file
    TooLarge,    // a regular file over kPreviewReadLimit
    NotUtf8,     // a regular file whose bytes are not UTF-8
  };
  State state = State::Unreadable;
  /// The file's size when it was opened (0 when Unreadable).
  std::uint64_t size = 0;
  std::string text{};
  FileError error{};
};

/// Looks at the file at `path` (a resolved path) for a preview, reading at most kPreviewReadLimit bytes.
[[nodiscard]] CurrentFile read_current_file(const std::filesystem::path& path);

/// The unified diff of `old_text` against `new_text` labelled `label`, or kPreviewChangeTooLarge when the
/// texts hold more than kPreviewMaxLines line breaks or the diff takes longer than kPreviewDiffTime on
/// `clock`.
[[nodiscard]] std::string preview_diff(std::string_view label, std::string_view old_text,
                                       std::string_view new_text, const base::runtime::MonotonicClock& clock);

}  // namespace tolvar::tools::fs
