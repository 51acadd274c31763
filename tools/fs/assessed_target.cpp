#include "tools/fs/assessed_target.h"

#include <utility>

#include <fmt/format.h>

namespace tolvar::tools::fs {

std::expected<InvokePath, std::string> resolve_for_invoke(const AssessedTarget& target,
                                                          std::span<const std::filesystem::path> roots,
                                                          std::string_view text) {
  // Without the assessment there is nothing the user agreed to: the call does not go ahead.
  if (!target.path)
    return std::unexpected(std::string("`path` was not assessed before the call; nothing was done"));
  ResolvedPath now = resolve_tool_path(roots, text);
  if (target.path->native() != now.path.native())
    return std::unexpected(fmt::format(
        "`path` resolved to {} when the call was assessed but now resolves to {}; nothing was done",
        path_text(*target.path), path_text(now.path)));
  return InvokePath{std::move(now), target.outside_workspace};
}

}  // namespace tolvar::tools::fs
