#pragma once
// The tools of a request in each wire format's declaration shape; the JSON schema of the parameters
// is copied unchanged. Object keys come out in ascending order like every free JSON value.
//
//   OpenAI-compatible  {"function":{"description":…,"name":…,"parameters":…},"type":"function"}
//   Anthropic          {"description":…,"input_schema":…,"name":…}
//   Gemini             {"description":…,"name":…,"parametersJsonSchema":…}

#include <vector>

#include "base/json/value.h"
#include "records/tool_spec.h"

namespace tolvar::providers {

namespace json = tolvar::base::json;

[[nodiscard]] json::Value openai_tool_declaration(const records::ToolSpec& tool);
[[nodiscard]] json::Value anthropic_tool(const records::ToolSpec& tool);
[[nodiscard]] json::Value gemini_function_declaration(const records::ToolSpec& tool);

/// One declaration per tool, in the order of `specs`.
[[nodiscard]] std::vector<json::Value> openai_tool_declarations(const std::vector<records::ToolSpec>& specs);
[[nodiscard]] std::vector<json::Value> anthropic_tool_declarations(
    const std::vector<records::ToolSpec>& specs);
[[nodiscard]] std::vector<json::Value> gemini_function_declarations(
    const std::vector<records::ToolSpec>& specs);

}  // namespace tolvar::providers
