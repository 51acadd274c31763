/*
 * Pins the exact JSON text of the tool declarations in three wire shapes, and the rule by which
 * Gemini models are kept or dropped. One shared pair of tools goes through each declaration
 * function, and the written array is compared as a whole string, so a change in key order, tool
 * order or an empty value fails the test.
 */
#include "providers/tool_declarations.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "providers/gemini_model_filter.h"

namespace {

namespace json = tolvar::base::json;
using tolvar::records::ToolSpec;

std::string written(const std::vector<json::Value>& values) {
  return json::to_json(json::Value(values));
}

const std::vector<ToolSpec> kTools = {
    {.name = "fs_read",
     .description = "Read a file",
     .parameters =
         *json::parse(R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})")},
    {.name = "web_fetch", .description = "", .parameters = json::Value::object()},
};

TEST(ToolDeclarations, EachWireFormatsShapeInOrder) {
  // This is the schema of fs_read as it comes out, not as it was typed: the source text begins
  // with "type", and the parsed object writes its keys in ascending order.
  constexpr std::string_view kSchema =
      R"({"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"})";
  // In these format strings a doubled brace stands for one literal brace, and the single {} takes
  // kSchema. So "parameters":{{}} is the empty schema of web_fetch.
  EXPECT_EQ(
      written(tolvar::providers::openai_tool_declarations(kTools)),
      fmt::format(
          R"([{{"function":{{"description":"Read a file","name":"fs_read","parameters":{}}},)"
          R"("type":"function"}},)"
          R"({{"function":{{"description":"","name":"web_fetch","parameters":{{}}}},"type":"function"}}])",
          kSchema));
  EXPECT_EQ(written(tolvar::providers::anthropic_tool_declarations(kTools)),
            fmt::format(R"([{{"description":"Read a file","input_schema":{},"name":"fs_read"}},)"
                        R"({{"description":"","input_schema":{{}},"name":"web_fetch"}}])",
                        kSchema));
  EXPECT_EQ(written(tolvar::providers::gemini_function_declarations(kTools)),
            fmt::format(R"([{{"description":"Read a file","name":"fs_read","parametersJsonSchema":{}}},)"
                        R"({{"description":"","name":"web_fetch","parametersJsonSchema":{{}}}}])",
                        kSchema));
  EXPECT_TRUE(tolvar::providers::openai_tool_declarations({}).empty());
}

TEST(KeepGeminiModel, DropsOnlyModelsThatCannotGenerateContent) {
  struct Case {
    std::string_view model;
    bool kept;
  };
  // A model is dropped only when its methods are an array without the exact string
  // "generateContent"; "GenerateContent" does not count. A missing or non-array member, or a value
  // that is no object, keeps it.
  const Case cases[] = {
      {R"({"name":"models/a","supportedGenerationMethods":["generateContent","countTokens"]})", true},
      {R"({"name":"models/b","supportedGenerationMethods":["embedContent"]})", false},
      {R"({"name":"models/c","supportedGenerationMethods":[]})", false},
      {R"({"name":"models/d","supportedGenerationMethods":[1,null,"GenerateContent"]})", false},
      {R"({"name":"models/e"})", true},
      {R"({"name":"models/f","supportedGenerationMethods":"embedContent"})", true},
      {R"({"supportedGenerationMethods":null})", true},
      {R"("models/g")", true},
      {"[]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(tolvar::providers::keep_gemini_model(*json::parse(c.model)), c.kept);
  }
}

}  // namespace
