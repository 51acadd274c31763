/*
 * Wraps each tool's named declaration, its schema under "parameters", in an object of type
 * "function"; the list form applies the single form to each of the specs.
 */
#include "providers/openai_compat/openai_tools.h"

#include "providers/tool_declarations.h"

namespace tolvar::providers {

json::Value openai_tool_declaration(const records::ToolSpec& tool) {
  json::Value function = named_declaration(tool, "parameters");
  json::Value declaration = json::Value::object();
  declaration["type"] = "function";
  declaration["function"] = std::move(function);
  return declaration;
}

std::vector<json::Value> openai_tool_declarations(const std::vector<records::ToolSpec>& specs) {
  return declare_each(specs, openai_tool_declaration);
}

}  // namespace tolvar::providers
