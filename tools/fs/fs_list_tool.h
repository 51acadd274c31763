#pragma once
// fs_list: lists a folder for the model, one line per entry with its path relative to the listed folder
// ("src/", "src/main.rs"), folders marked with a trailing "/", depth 1 to 3, at most 1000 lines (then
// "\n[truncated at 1000 entries]" follows). The walk rules are those of tools/dir_walk.h; what the walk
// could not open for want of a descriptor is said in a note after the lines (walk_skip_notes).

#include "tools/fs/file_tool.h"

namespace tolvar::tools::fs {

/// fs_list, for FileTool.
extern const FileToolDefinition kFsList;

}  // namespace tolvar::tools::fs
