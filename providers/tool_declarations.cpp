#include "providers/tool_declarations.h"

namespace tolvar::providers {
namespace {

std::vector<json::Value> declare_each(const std::vector<records::ToolSpec>& specs,
                                      json::Value (*declare)(const records::ToolSpec&)) {
  std::vector<json::Value> declarations;
  declarations.reserve(specs.size());
  for (const records::ToolSpec& tool : specs)
    declarations.push_back(declare(tool));
  return declarations;
}

}  // namespace

json::Value openai_tool_declaration(const records::ToolSpec& tool) {
  json::Value function = json::Value::object();
  function["name"] = tool.name;
  function["description"] = tool.description;
  function["parameters"] = tool.parameters;
  json::Value declaration = json::Value::object();
  declaration["type"] = "function";
  declaration["function"] = std::move(function);
  return declaration;
}

json::Value anthropic_tool(const records::ToolSpec& tool) {
  json::Value declaration = json::Value::object();
  declaration["name"] = tool.name;
  declaration["description"] = tool.description;
  declaration["input_schema"] = tool.parameters;
  return declaration;
}

json::Value gemini_function_declaration(const records::ToolSpec& tool) {
  json::Value declaration = json::Value::object();
  declaration["name"] = tool.name;
  declaration["description"] = tool.description;
  declaration["parametersJsonSchema"] = tool.parameters;
  return declaration;
}

std::vector<json::Value> openai_tool_declarations(const std::vector<records::ToolSpec>& specs) {
  return declare_each(specs, openai_tool_declaration);
}

std::vector<json::Value> anthropic_tool_declarations(const std::vector<records::ToolSpec>& specs) {
  return declare_each(specs, anthropic_tool);
}

std::vector<json::Value> gemini_function_declarations(const std::vector<records::ToolSpec>& specs) {
  return declare_each(specs, gemini_function_declaration);
}

}  // namespace tolvar::providers
