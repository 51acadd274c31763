#pragma once
// fs_write: creates a text file, replaces a file's whole text, or appends to a file.
//
// Modes: "create" (the default) refuses when anything already stands at the path, also something that
// appeared after the preview (the file is created exclusively); "overwrite" creates or empties the file;
// "append" creates it or writes at its end. Missing folders on the way are created first. The bytes
// written are exactly those of `content`, in place (no temporary file, no rename, no backup).
//
// The preview shows "Create {}" or "Modify {}" and the diff of the file's text before and after; see
// tools/write_preview.h for its limits.

#include "tools/fs/file_tool.h"

namespace tolvar::tools::fs {

/// fs_write, for FileTool.
extern const FileToolDefinition kFsWrite;

}  // namespace tolvar::tools::fs
