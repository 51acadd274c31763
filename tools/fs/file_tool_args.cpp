#include "tools/fs/file_tool_args.h"

#include <algorithm>

#include <fmt/format.h>

namespace tolvar::tools::fs {

std::expected<std::string_view, std::string> path_arg(const base::json::Value& args) {
  auto path = string_arg(args, "path");
  if (!path) return std::unexpected(std::string(kMissingPath));
  // Bytes below 0x20 are always whole characters in UTF-8, never parts of a longer one.
  auto control =
      std::find_if(path->begin(), path->end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  if (control != path->end())
    return std::unexpected(fmt::format("`path` must not contain control characters (found U+{:04X})",
                                       static_cast<unsigned char>(*control)));
  return *path;
}

}  // namespace tolvar::tools::fs
