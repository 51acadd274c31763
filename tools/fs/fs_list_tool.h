#pragma once
// fs_list: lists a folder for the model, one line per entry with its path relative to the listed folder
// ("src/", "src/main.rs"), folders marked with a trailing "/", depth 1 to 3, at most 1000 lines (then
// "\n[truncated at 1000 entries]" follows). The walk rules are those of tools/dir_walk.h; what the walk
// could not open for want of a descriptor is said in a note after the lines (walk_skip_notes).

#include "tools/tool.h"

namespace tolvar::tools::fs {

class FsListTool final : public Tool {
 public:
  [[nodiscard]] records::ToolSpec spec() const override;
  [[nodiscard]] std::expected<ToolPreview, std::string> assess(const json::Value& args,
                                                               const ToolContext& context) const override;
  [[nodiscard]] ToolOutput invoke(json::Value args, const AssessedTarget& target, const ToolContext& context,
                                  std::stop_token token) const override;
  [[nodiscard]] ToolTimeout timeout(const json::Value& args) const override { return default_timeout(args); }
};

}  // namespace tolvar::tools::fs
