#include "tools/tool_registry.h"

#include <cassert>
#include <utility>

namespace tolvar::tools {

void register_tool(ToolRegistry& registry, std::shared_ptr<Tool> tool) {
  assert(tool && "register_tool needs a tool");
  std::string name = tool->spec().name;
  registry.insert_or_assign(std::move(name), std::move(tool));
}

std::vector<std::string> tool_names(const ToolRegistry& registry) {
  std::vector<std::string> names;
  names.reserve(registry.size());
  for (const auto& [name, tool] : registry)
    names.push_back(name);
  return names;
}

std::vector<records::ToolSpec> tool_specs(const ToolRegistry& registry) {
  std::vector<records::ToolSpec> specs;
  specs.reserve(registry.size());
  for (const auto& [name, tool] : registry)
    specs.push_back(tool->spec());
  return specs;
}

}  // namespace tolvar::tools
