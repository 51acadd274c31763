#pragma once
// Reading the arguments of the file tools (string_arg and whole_number_arg are the framework's, in
// tools/tool_args.h).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "tools/tool_args.h"

namespace tolvar::tools::fs {

/// The text of every file tool whose `path` is not a string (or whose arguments are not an object).
inline constexpr std::string_view kMissingPath = "missing `path`";

/// The `path` argument, refused before anything resolves it when it is not a string ("missing `path`")
/// or holds a control character (U+0000 to U+001F) other than white space around it, which resolution
/// trims:
///
///   "`path` must not contain control characters (found U+0000)"
///
/// The system reads a path only up to a NUL, so "..\u0000/x" would be judged as a name inside the
/// workspace and then open "..". No file name a person works with holds any of these characters.
[[nodiscard]] std::expected<std::string_view, std::string> path_arg(const base::json::Value& args);

}  // namespace tolvar::tools::fs
