// Each wire format's declaration of the same tools, side by side.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "providers/anthropic/anthropic_tools.h"
#include "providers/gemini/gemini_tools.h"
#include "providers/openai_compat/openai_tools.h"

namespace {

namespace json = tolvar::base::json;
using tolvar::records::ToolSpec;

// Writes the whole list as one JSON array, so a single string comparison covers the fields and the
// order of the tools.
std::string written(const std::vector<json::Value>& values) {
  return json::to_json(json::Value(values));
}

// The second tool has an empty description and an empty schema; both must still be written out,
// not dropped.
const std::vector<ToolSpec> kTools = {
    {.name = "fs_read",
     .description = "Read a file",
     .parameters =
         *json::parse(R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})")},
    {.name = "web_fetch", .description = "", .parameters = json::Value::object()},
};

TEST(ToolDeclarations, EachWireFormatsShapeInOrder) {
  // The keys stand in sorted order, although kTools was parsed from text with "type" first,
  // because the JSON writer sorts them.
  constexpr std::string_view kSchema =
      R"({"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"})";
  // In a fmt string a doubled brace is one literal brace, so {{}} prints an empty object and only
  // the single {} takes the schema.
  EXPECT_EQ(
      written(tolvar::providers::openai_tool_declarations(kTools)),
      fmt::format(
          R"([{{"function":{{"description":"Read a file","name":"fs_read","parameters":{}}},)"
          R"("type":"function"}},)"
          R"({{"function":{{"description":"","name":"web_fetch","parameters":{{}}}},"type":"function"}}])",
          kSchema));
  // This format has no function wrapper and calls the schema input_schema.
  EXPECT_EQ(written(tolvar::providers::anthropic::anthropic_tool_declarations(kTools)),
            fmt::format(R"([{{"description":"Read a file","input_schema":{},"name":"fs_read"}},)"
                        R"({{"description":"","input_schema":{{}},"name":"web_fetch"}}])",
                        kSchema));
  EXPECT_EQ(written(tolvar::providers::gemini::gemini_function_declarations(kTools)),
            fmt::format(R"([{{"description":"Read a file","name":"fs_read","parametersJsonSchema":{}}},)"
                        R"({{"description":"","name":"web_fetch","parametersJsonSchema":{{}}}}])",
                        kSchema));
  // Without tools the result is an empty list.
  EXPECT_TRUE(tolvar::providers::openai_tool_declarations({}).empty());
}

}  // namespace
