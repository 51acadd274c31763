#include "tools/fs/file_tool_args.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text/white_space.h"

namespace tolvar::tools::fs {

std::expected<std::string_view, std::string> path_arg(const base::json::Value& args) {
  auto path = string_arg(args, "path");
  if (!path) return std::unexpected(std::string(kMissingPath));
  // White space around the path is no part of it (resolution trims it), a line feed at its end included.
  // Bytes below 0x20 are always whole characters in UTF-8, never parts of a longer one.
  const std::string_view name = base::text::trim_white_space(*path);
  auto control =
      std::find_if(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  if (control != name.end())
    return std::unexpected(fmt::format("`path` must not contain control characters (found U+{:04X})",
                                       static_cast<unsigned char>(*control)));
  return *path;
}

}  // namespace tolvar::tools::fs
