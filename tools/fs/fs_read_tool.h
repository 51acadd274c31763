#pragma once
// fs_read: reads one UTF-8 text file for the model, at most 256 KB of text, optionally a window of lines
// (1-based `offset`, line count `limit`).
//
// Lines end at "\n" (a "\r" right before it dropped); every returned line ends with "\n". Bytes that are
// not UTF-8 come back as U+FFFD. A file with a NUL among its first 8192 bytes is refused as binary, a
// file over 256 KB without a window is refused with a hint to read it in parts, and output that would
// pass 256 KB ends with "\n[truncated at 256 KB]". The file is read line by line, so a window into a
// huge file costs memory for the window only; a stopped token ends the reading between two pieces of
// 64 KiB with "cancelled" (the call has been given up then, and its result is dropped).

#include <cstddef>

#include "tools/fs/file_tool.h"

namespace tolvar::tools::fs {

/// The size above which a window is required, and the cap on the returned text ("256 KB" in texts).
inline constexpr std::size_t MAX_READ_BYTES = 262144;
/// The leading bytes looked at for a NUL (fs_read and fs_search).
inline constexpr std::size_t BINARY_SNIFF_BYTES = 8192;

/// fs_read, for FileTool.
extern const FileToolDefinition kFsRead;

}  // namespace tolvar::tools::fs
