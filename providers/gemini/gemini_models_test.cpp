/*
 * Checks the model filter on its own, with elements that list their methods properly and with ones
 * that do not.
 */
#include "providers/gemini/gemini_models.h"

#include <string_view>

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace {

namespace json = tolvar::base::json;

TEST(KeepGeminiModel, DropsOnlyModelsThatCannotGenerateContent) {
  struct Case {
    std::string_view model;
    bool kept;
  };
  // Case d mixes a number, a null and a wrongly capitalised name: the filter must step over the
  // non-strings and still find no match. Case f names only embedding but is kept, because a string
  // is not a list of methods.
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
    EXPECT_EQ(tolvar::providers::gemini::keep_gemini_model(*json::parse(c.model)), c.kept);
  }
}

}  // namespace
