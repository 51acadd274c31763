#pragma once
// fs_search: searches the text files under a folder (or one file) for a PCRE2 pattern, one result line
// per matching text line, "{path relative to the searched folder}:{line number}: {first 300 characters}",
// at most 500 of them ("no matches" when there are none).
//
// The walk follows tools/dir_walk.h (sorted, depth-first, .git/.venv/target/node_modules not entered,
// links to folders not entered) and skips files over 1 MiB, files with a NUL among their first 8192
// bytes, files whose name does not end with the `glob` with its leading stars removed ("*.rs" -> ".rs"),
// and anything that is not a regular file. A link to a file is read only when its target lies inside a
// workspace root or inside the searched folder, so no link leads the search elsewhere. The walk checks
// the stop token before each entry and ends with the lines found so far. What the walk left out (folders
// deeper than 100 levels, what it could not open for want of a descriptor) is said in notes after the
// lines, or after "no matches" (walk_skip_notes).

#include <cstddef>

#include "tools/fs/file_tool.h"

namespace tolvar::tools::fs {

inline constexpr std::size_t MAX_SEARCH_MATCHES = 500;
inline constexpr std::uint64_t MAX_SEARCH_FILE_BYTES = 1048576;
inline constexpr std::size_t MAX_MATCH_LINE_CHARS = 300;
/// The compiled-size limit of a search pattern, in bytes.
inline constexpr std::uint64_t REGEX_SIZE_LIMIT = 1048576;

/// fs_search, for FileTool.
extern const FileToolDefinition kFsSearch;

}  // namespace tolvar::tools::fs
