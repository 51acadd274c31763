#pragma once
// The tools of a request as the Anthropic Messages API declares them; the JSON schema of the parameters
// is copied unchanged, and object keys come out in ascending order like every free JSON value:
//
//   {"description":…,"input_schema":…,"name":…}

#include <vector>

#include "base/json/value.h"
#include "records/tool_spec.h"

namespace tolvar::providers::anthropic {

namespace json = tolvar::base::json;

[[nodiscard]] json::Value anthropic_tool(const records::ToolSpec& tool);

/// One declaration per tool, in the order of `specs`.
[[nodiscard]] std::vector<json::Value> anthropic_tool_declarations(
    const std::vector<records::ToolSpec>& specs);

}  // namespace tolvar::providers::anthropic
