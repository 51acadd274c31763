#pragma once
// The preview the reading tools (fs_read, fs_list, fs_search) share: a read of the resolved path.

#include <expected>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "tools/fs/workspace_path.h"
#include "tools/tool.h"

namespace tolvar::tools::fs {

/// The preview of a read by `tool` of the path the call's `path` resolved to: the read assessment, the
/// summary `summary_verb` followed by the path (and `summary_suffix`), and the call's arguments as the
/// detail. Cannot fail.
[[nodiscard]] ToolPreview assess_read_call(std::string_view tool, std::string_view summary_verb,
                                           const base::json::Value& args, const ResolvedPath& resolved,
                                           std::string_view summary_suffix = {});

}  // namespace tolvar::tools::fs
