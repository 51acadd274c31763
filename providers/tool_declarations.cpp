/*
 * Builds a tool's JSON declaration from its name, description and parameters, putting the
 * parameters under the member name the caller passes.
 */
#include "providers/tool_declarations.h"

#include <string>

namespace tolvar::providers {

base::json::Value named_declaration(const records::ToolSpec& tool, std::string_view schema_member) {
  base::json::Value declaration = base::json::Value::object();
  declaration["name"] = tool.name;
  declaration["description"] = tool.description;
  declaration[std::string(schema_member)] = tool.parameters;
  return declaration;
}

}  // namespace tolvar::providers
