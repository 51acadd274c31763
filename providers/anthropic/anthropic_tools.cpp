/*
 * Turns tool specs into the Messages API's declarations by handing shared helpers the schema key
 * and the per-tool function, so both functions yield one shape.
 */
#include "providers/anthropic/anthropic_tools.h"

#include "providers/tool_declarations.h"

namespace tolvar::providers::anthropic {

json::Value anthropic_tool(const records::ToolSpec& tool) {
  return named_declaration(tool, "input_schema");
}

std::vector<json::Value> anthropic_tool_declarations(const std::vector<records::ToolSpec>& specs) {
  return declare_each(specs, anthropic_tool);
}

}  // namespace tolvar::providers::anthropic
