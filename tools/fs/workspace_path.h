#pragma once
// Paths from the model, resolved against the run's workspace roots.
//
// A model names files relative to the first workspace root or absolutely. resolve_tool_path turns such a
// text into one absolute path with every symbolic link resolved (as far as the path exists) and tells
// whether it lies inside a root. The roots are the boundary of what the model may touch without asking:
// a path that leaves them through "..", an absolute name or a link is outside, and the approval decision
// asks the user about it (a write outside is a hard-guard reason as well).
//
//   roots = absolutize_roots({"/home/me/TolvarAgent"})
//   resolve_tool_path(roots, "src/../notes.txt")  ->  {"/home/me/TolvarAgent/notes.txt", inside}
//   resolve_tool_path(roots, "../x")              ->  {"/home/me/x", outside}
//
// The file tools act on the resolved path only and open it without following any link on the way
// (tools/nofollow.h), so what they touch is the very file the resolution named.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool_assessment.h"

namespace tolvar::tools::fs {

struct ResolvedPath {
  /// Absolute (unless nothing could make it so), without "." or "..", links resolved as far as the path
  /// exists.
  std::filesystem::path path{};
  /// The path lies under one of the workspace roots.
  bool inside = false;

  bool operator==(const ResolvedPath&) const = default;
};

/// The roots from the settings, in order, each replaced by its canonical form (absolute, links resolved).
/// A root that cannot be canonicalised (it does not exist, or cannot be reached) stays as given.
[[nodiscard]] std::vector<std::filesystem::path> absolutize_roots(std::span<const std::string> roots);

/// Resolves `text` (white space trimmed from both ends) against `roots`:
///  1. an absolute text is taken as it is; a relative one is joined to the first root (to the process's
///     current folder when there are no roots; alone when that cannot be read); a blank text names the
///     first root itself;
///  2. "." and ".." are applied lexically ("a/../b" is "b"; ".." above "/" stays at "/");
///  3. the links of the part that exists are resolved; the rest is appended as written. A link whose
///     target does not exist (a dangling link) resolves to that target, so a write through it counts
///     where it would land;
///  4. `inside` is true when the result begins with a root, comparing whole components byte for byte
///     ("/ws" covers "/ws" and "/ws/a", not "/wsx").
/// Never fails. Consults the file system on every call.
[[nodiscard]] ResolvedPath resolve_tool_path(std::span<const std::filesystem::path> roots,
                                             std::string_view text);

/// True when `path` equals or lies under one of `roots`, by whole components.
[[nodiscard]] bool lies_under(const std::filesystem::path& path,
                              std::span<const std::filesystem::path> roots);

/// `name` appended to the path text `folder` with one '/' between them ("/a" + "b" and "/a/" + "b" give
/// "/a/b"); neither is looked up or normalised.
[[nodiscard]] std::string join_path(std::string_view folder, std::string_view name);

/// The path as messages show it: its bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

/// The assessment of a read tool (`fs_read`, `fs_list`, `fs_search`): class read_only, grant key the path
/// text, outside_workspace when the path is not inside.
[[nodiscard]] ToolAssessment assess_read_path(std::string_view tool, const ResolvedPath& resolved);

/// The assessment of a write tool (`fs_write`, `fs_edit`): class write, grant key "{parent}/" (none for
/// "/", which has no parent), outside_workspace and the hard-guard reason
/// "write outside the workspace roots: {}" when the path is not inside.
///
/// `hard_links` is the number of names the file at the path has (0 or 1 for a new or ordinary file). A
/// file with more than one may be an outside file linked in, which a write would change where it lies:
/// inside the roots such a write counts as outside all the same, with the hard-guard reason
/// "write to a file with {n} hard links, which may lie outside the workspace roots: {}".
[[nodiscard]] ToolAssessment check_write_target(std::string_view tool, const ResolvedPath& resolved,
                                                std::uint64_t hard_links = 1);

}  // namespace tolvar::tools::fs
