#pragma once
// ToolRegistry: the tools of one run by name. Each run builds its own registry when it starts and only
// reads it afterwards. Names are kept in byte order, so every listing comes out in name order.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/tool.h"

namespace tolvar::tools {

using ToolRegistry = std::map<std::string, std::shared_ptr<Tool>, std::less<>>;

/// Keys `tool` under the name of its spec (spec is called once, the rest of it dropped). A tool already
/// registered under that name is replaced and released. `tool` must not be null.
void register_tool(ToolRegistry& registry, std::shared_ptr<Tool> tool);

/// The registered names in name order.
[[nodiscard]] std::vector<std::string> tool_names(const ToolRegistry& registry);

/// The ToolSpec of every registered tool, in name order, asking each tool anew.
[[nodiscard]] std::vector<records::ToolSpec> tool_specs(const ToolRegistry& registry);

}  // namespace tolvar::tools
