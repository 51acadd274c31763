#pragma once
// The registry of the tools every run gets: the file tools (fs_read, fs_list, fs_search, fs_write,
// fs_edit) and web_fetch. The shell tool and the computer tool join per run when the settings enable
// them.

#include "tools/tool_registry.h"

namespace tolvar::tools {

/// A new registry with one fresh object of each built-in tool.
[[nodiscard]] ToolRegistry builtin_tools();

}  // namespace tolvar::tools
