#pragma once
// fs_edit: replaces an exact piece of text in a file, and only when it occurs exactly `count` times
// (default 1), so that an ambiguous or stale edit fails and leaves the file alone.
//
// The assessment reads the file and makes the edit in memory, so a call that cannot succeed fails before
// the user is asked; the preview shows "Edit {}" and the diff of the whole edit (tools/write_preview.h).
// The invocation reads the file again, counts again and writes the result back in place. Files over
// MAX_EDIT_BYTES are refused in both phases.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tools/fs/file_tool.h"

namespace tolvar::tools::fs {

/// The largest file fs_edit changes, and the largest text an edit may leave behind. The file is held in
/// memory twice (before and after), so this bounds what one call takes:
///
///   "{path} is larger than 32 MiB; too large to edit"
///   "the edited text would be larger than 32 MiB"
inline constexpr std::uint64_t MAX_EDIT_BYTES = 32u << 20;

/// `text` with every occurrence of `old` replaced by `new_text`, in one pass. Occurrences are counted
/// byte for byte from the start, a match resuming after the previous one's end (so they never overlap).
/// Fails with "`old` must not be empty" (checked first), with
/// "expected {count} occurrence(s) of `old`, found {n}" when their number is not `count`, or with
/// "the edited text would be larger than 32 MiB" (before building it) when the result would exceed
/// MAX_EDIT_BYTES.
[[nodiscard]] std::expected<std::string, std::string> replace_exact(std::string_view text,
                                                                    std::string_view old,
                                                                    std::string_view new_text,
                                                                    std::uint64_t count);

/// fs_edit, for FileTool.
extern const FileToolDefinition kFsEdit;

}  // namespace tolvar::tools::fs
