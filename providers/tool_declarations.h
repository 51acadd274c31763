#pragma once
// The tools of a request declared one by one in a wire format's shape (each wire folder has its shape:
// openai_tools.h, anthropic_tools.h, gemini_tools.h). Object keys come out in ascending order like every
// free JSON value; the JSON schema of the parameters is copied unchanged.

#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "records/tool_spec.h"

namespace tolvar::providers {

/// {"description":…,"name":…,<schema_member>:<parameters>}: the shape every wire format declares a
/// tool in, under the member name it gives the schema.
[[nodiscard]] base::json::Value named_declaration(const records::ToolSpec& tool,
                                                  std::string_view schema_member);

/// One declaration per tool, made by `declare`, in the order of `specs`.
template <typename Declare>
[[nodiscard]] std::vector<base::json::Value> declare_each(const std::vector<records::ToolSpec>& specs,
                                                          Declare declare) {
  std::vector<base::json::Value> declarations;
  declarations.reserve(specs.size());
  for (const records::ToolSpec& tool : specs)
    declarations.push_back(declare(tool));
  return declarations;
}

}  // namespace tolvar::providers
