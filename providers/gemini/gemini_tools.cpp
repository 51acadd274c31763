/*
 * Builds Gemini's function declarations through the common declaration helpers, adding only the
 * key under which the parameters' schema is placed.
 */
#include "providers/gemini/gemini_tools.h"

#include "providers/tool_declarations.h"

namespace tolvar::providers::gemini {

json::Value gemini_function_declaration(const records::ToolSpec& tool) {
  return named_declaration(tool, "parametersJsonSchema");
}

std::vector<json::Value> gemini_function_declarations(const std::vector<records::ToolSpec>& specs) {
  return declare_each(specs, gemini_function_declaration);
}

}  // namespace tolvar::providers::gemini
