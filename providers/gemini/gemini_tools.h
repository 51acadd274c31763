#pragma once
// The tools of a request as Gemini declares them (function declarations); the JSON schema of the
// parameters is copied unchanged, and object keys come out in ascending order like every free JSON value:
//
//   {"description":…,"name":…,"parametersJsonSchema":…}

#include <vector>

#include "base/json/value.h"
#include "records/tool_spec.h"

namespace tolvar::providers::gemini {

namespace json = tolvar::base::json;

[[nodiscard]] json::Value gemini_function_declaration(const records::ToolSpec& tool);

/// One declaration per tool, in the order of `specs`.
[[nodiscard]] std::vector<json::Value> gemini_function_declarations(
    const std::vector<records::ToolSpec>& specs);

}  // namespace tolvar::providers::gemini
