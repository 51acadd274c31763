#include "tools/fs/fs_list_tool.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tools/fs/dir_walk.h"
#include "tools/fs/file_tool_args.h"
#include "tools/fs/nofollow.h"
#include "tools/fs/read_call.h"

namespace tolvar::tools::fs {
namespace {

using json::Value;

constexpr std::uint32_t kMaxDepth = 3;
constexpr std::string_view kTruncationNote = "\n[truncated at 1000 entries]";
constexpr std::string_view kEmpty = "(empty directory)";

// 0 counts as 1 and anything above 3 as 3; a missing or malformed depth is 1.
std::uint32_t depth_of(const Value& args) {
  const auto depth = whole_number_arg(args, "depth");
  if (!depth) return 1;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*depth, 1, kMaxDepth));
}

ToolOutput list_folder(const std::filesystem::path& path, std::uint32_t max_depth) {
  auto place = open_parent_nofollow(path);
  std::expected<struct stat, int> info = std::unexpected(0);
  if (place) info = stat_nofollow(place->folder.get(), place->name);
  if (!info || !S_ISDIR(info->st_mode))
    return tool_error(fmt::format("{} is not a directory", path_text(path)));

  std::vector<std::string> lines;
  WalkSkips skips;
  // A folder that cannot be opened for reading lists as empty.
  auto folder = open_listing(place->folder.get(), place->name);
  // The walk needs no more of the parent; its descriptor is better spent on the walk.
  place->folder.reset();
  if (folder)
    skips = list_tree(std::move(*folder), max_depth, lines);
  else if (is_out_of_descriptors(folder.error()))
    ++skips.no_descriptor;
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text.push_back('\n');
    text.append(line);
  }
  if (lines.empty()) text = kEmpty;
  // The walk stops at the limit, so a tree of exactly 1000 entries carries the note too.
  if (lines.size() >= MAX_LIST_ENTRIES) text.append(kTruncationNote);
  text.append(walk_skip_notes(skips, "listed"));
  return tool_text(text);
}

std::expected<ToolPreview, std::string> assess_list(const Value& args, const ResolvedPath& resolved,
                                                    const base::runtime::MonotonicClock& /*clock*/) {
  return assess_read_call("fs_list", "List", args, resolved);
}

ToolOutput perform_list(const Value& args, const InvokePath& path, const ToolContext& /*context*/,
                        std::stop_token /*token*/) {
  return list_folder(path.resolved.path, depth_of(args));
}

}  // namespace

constinit const FileToolDefinition kFsList = {
    .name = "fs_list",
    .description = "List a directory (depth 1-3; skips .git, node_modules, target).",
    .parameters = R"({
      "type": "object",
      "properties": {
        "path": {"type": "string"},
        "depth": {"type": "integer", "minimum": 1, "maximum": 3}
      },
      "required": ["path"],
      "additionalProperties": false
    })",
    .assess = assess_list,
    .act = perform_list,
};

}  // namespace tolvar::tools::fs
