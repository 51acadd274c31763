#pragma once
// Holding a file tool's invocation to the path its assessment resolved.
//
// The user approves a call for the path its assessment resolved (and the decision looked at whether that
// path is inside the workspace). The invocation resolves the path again, as it must; if a link changed in
// between, the second resolution can lead elsewhere, outside the roots even, where nobody agreed to go.
// So the assessment's resolution travels with the call (the preview's AssessedTarget) and the invocation
// refuses to act when its own resolution differs:
//
//   "`path` resolved to {} when the call was assessed but now resolves to {}; nothing was done"
//
// or when the call comes without an assessed path at all:
//
//   "`path` was not assessed before the call; nothing was done"
//
// Whether the assessment judged the call to act outside the workspace travels as well: a write that was
// not asked about as one outside must not change a file that has gained a second name (a hard link to
// somewhere else) since.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "tools/fs/workspace_path.h"
#include "tools/tool.h"

namespace tolvar::tools::fs {

/// The path an invocation acts on.
struct InvokePath {
  /// The path resolved again for the invocation.
  ResolvedPath resolved{};
  /// The assessment found the call to act outside the workspace (so the decision asked about that).
  bool assessed_outside = false;
};

/// Resolves `text` for the invocation and holds it to `target`. Fails with one of the messages above
/// when `target` has no path or a different one.
[[nodiscard]] std::expected<InvokePath, std::string> resolve_for_invoke(
    const AssessedTarget& target, std::span<const std::filesystem::path> roots, std::string_view text);

}  // namespace tolvar::tools::fs
