#pragma once
// The tools of a request as the OpenAI-compatible services declare them; the JSON schema of the
// parameters is copied unchanged, and object keys come out in ascending order like every free JSON value:
//
//   {"function":{"description":…,"name":…,"parameters":…},"type":"function"}

#include <vector>

#include "base/json/value.h"
#include "records/tool_spec.h"

namespace tolvar::providers {

namespace json = tolvar::base::json;

[[nodiscard]] json::Value openai_tool_declaration(const records::ToolSpec& tool);

/// One declaration per tool, in the order of `specs`.
[[nodiscard]] std::vector<json::Value> openai_tool_declarations(const std::vector<records::ToolSpec>& specs);

}  // namespace tolvar::providers
