/*
 * Pins the provider names, their order and the two ways of reading one. The JSON reader and the
 * argument reader accept a name or a one-key map, while parse_provider_id accepts the bare name
 * only. All of them are case-sensitive, and the expected error texts list the names in declaration
 * order.
 */
#include "records/provider_id.h"

#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "testing/matchers.h"

namespace json = tolvar::base::json;
using tolvar::records::ProviderId;
using tolvar::testing::HasError;
using tolvar::testing::IsOkAndHolds;

TEST(ProviderId, NamesAndOrder) {
  EXPECT_EQ(json::to_json(std::vector<ProviderId>(tolvar::records::kAllProviders.begin(),
                                                  tolvar::records::kAllProviders.end())),
            R"(["openrouter","openai","anthropic","gemini","ollama"])");
  // A variant may also be given as a map whose single key is the name and whose value is null.
  EXPECT_THAT(json::from_stored<ProviderId>(R"({"openai":null})"), IsOkAndHolds(ProviderId::OpenAI));
  auto capitalised = json::from_stored<ProviderId>(R"("OpenAI")");
  ASSERT_FALSE(capitalised);
  EXPECT_EQ(
      capitalised.error().text(),
      "unknown variant `OpenAI`, expected one of `openrouter`, `openai`, `anthropic`, `gemini`, `ollama` at "
      "line 1 column 8");
  // Maps keyed by provider are written in declaration order, whatever order they were read in.
  auto map = json::from_stored<std::map<ProviderId, bool>>(R"({"ollama":true,"openrouter":false})");
  // The dereference below needs a value, so a failed read ends the test here.
  ASSERT_TRUE(map);
  // std::map sorts by enumerator value: openrouter (0) comes before ollama (4), although ollama
  // was read first.
  EXPECT_EQ(json::to_json(*map), R"({"openrouter":false,"ollama":true})");
}

TEST(ProviderId, ExactLowerCaseNames) {
  using tolvar::records::parse_provider_id;
  using tolvar::records::provider_id_text;
  for (ProviderId id : tolvar::records::kAllProviders) {
    SCOPED_TRACE(provider_id_text(id));
    // The round trip covers every entry of kAllProviders, so a name shared by two providers would
    // fail for the later one.
    EXPECT_EQ(parse_provider_id(provider_id_text(id)), id);
  }
  EXPECT_EQ(provider_id_text(ProviderId::OpenRouter), "openrouter");
  EXPECT_EQ(parse_provider_id("ollama"), ProviderId::Ollama);
  EXPECT_EQ(parse_provider_id("OpenAI"), std::nullopt);
  // Nothing is trimmed: one trailing space is enough to miss.
  EXPECT_EQ(parse_provider_id("openai "), std::nullopt);
  EXPECT_EQ(parse_provider_id(""), std::nullopt);
}

TEST(ProviderId, ReadsTheProviderArgument) {
  struct Case {
    const char* args;
    std::optional<ProviderId> id;
    const char* error;
  };
  // An id is expected where reading succeeds, an error text where it fails. The second row shows
  // that the map form works and that the neighbouring "key" argument is ignored. The error texts
  // carry no line or column, as the arguments are parsed before they are read.
  const Case cases[] = {
      {R"({"provider":"gemini"})", ProviderId::Gemini, ""},
      {R"({"provider":{"anthropic":null},"key":"x"})", ProviderId::Anthropic, ""},
      {R"({"provider":"Gemini"})",
       {},
       "invalid args `provider` for command `test_connection`: unknown variant `Gemini`, expected one of "
       "`openrouter`, `openai`, `anthropic`, `gemini`, `ollama`"},
      {R"({"provider":3})",
       {},
       "invalid args `provider` for command `test_connection`: invalid type: integer `3`, expected string or "
       "map"},
      {R"({})",
       {},
       "invalid args `provider` for command `test_connection`: command test_connection missing required key "
       "provider"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto args = json::parse(c.args);
    ASSERT_TRUE(args);
    auto read = tolvar::records::read_provider_id_arg(*args, "test_connection");
    // An empty id marks a row that must fail, and only then is its error text compared.
    if (c.id)
      EXPECT_THAT(read, IsOkAndHolds(*c.id));
    else
      EXPECT_THAT(read, HasError(std::string(c.error)));
  }
}
