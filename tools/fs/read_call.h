#pragma once
// The steps the reading tools (fs_read, fs_list, fs_search) share: their `path` argument is resolved
// against the workspace roots and assessed as a read; the invocation resolves it again and holds it
// to what the assessment saw (assessed_target.h).

#include <expected>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "tools/fs/assessed_target.h"
#include "tools/fs/workspace_path.h"
#include "tools/tool.h"

namespace tolvar::tools::fs {

/// The preview of a read of the call's `path` by `tool`: the read assessment, the summary `summary_verb`
/// followed by the path (and `summary_suffix`), the call's arguments as the detail, and the resolved
/// path as the target. Fails with "missing `path`".
[[nodiscard]] std::expected<ToolPreview, std::string> assess_read_call(std::string_view tool,
                                                                       std::string_view summary_verb,
                                                                       const base::json::Value& args,
                                                                       const ToolContext& context,
                                                                       std::string_view summary_suffix = {});

/// The path an invocation acts on: `path` resolved again and held to the assessed `target`. Fails
/// with "missing `path`" or a text of resolve_for_invoke.
[[nodiscard]] std::expected<ResolvedPath, std::string> path_for_invoke(const base::json::Value& args,
                                                                       const AssessedTarget& target,
                                                                       const ToolContext& context);

}  // namespace tolvar::tools::fs
