/*
 * Feeds literal JSON replies through the parsers and compares whole results, so a field that
 * changes unexpectedly fails its row even if the row is about another field. The tables share one
 * helper that turns text into JSON, and a nullopt expectation means that the parser must refuse
 * the reply. Model information is compared as serialized text, the usage and key records by
 * equality. The form encoder is checked separately with plain strings.
 */
#include "providers/openai_compat/openai_replies.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace {

namespace json = tolvar::base::json;
using tolvar::records::CostSource;
using tolvar::records::ModelInfo;
using tolvar::records::NormalizedUsage;
using tolvar::records::OpenRouterKeyInfo;

// Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. Text
// that does not parse is reported and replaced by a JSON null, so the calling test goes on.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(json::Value());
}

TEST(ParseModelInfo, Table) {
  struct Case {
    std::string element;
    std::optional<std::string> written;  // the ModelInfo's JSON; nullopt when the element is left out
  };
  // The expected texts spell out every field, with null for an unset one, which keeps "not stated"
  // apart from false. The first row also shows that pricing comes back with its members in sorted
  // order, "completion" before "prompt". An empty id is accepted, while a numeric or missing id
  // refuses the element.
  const Case cases[] = {
      {R"({"id":"a/b","name":"A B","context_length":131072,"top_provider":{"max_completion_tokens":8192},)"
       R"("supported_parameters":["temperature","tools"],"architecture":{"input_modalities":["text","image"]},)"
       R"("pricing":{"prompt":"0.000001","completion":"0.000002"}})",
       R"({"id":"a/b","name":"A B","context_length":131072,"max_output":8192,"tools":true,"vision":true,)"
       R"("pricing":{"completion":"0.000002","prompt":"0.000001"}})"},
      {R"({"id":"m"})",
       R"({"id":"m","name":null,"context_length":null,"max_output":null,"tools":null,"vision":null,"pricing":null})"},
      // "temperature" without "tools": tools false; text-only input: vision false.
      {R"({"id":"m","supported_parameters":["temperature"],"architecture":{"input_modalities":["text"]}})",
       R"({"id":"m","name":null,"context_length":null,"max_output":null,"tools":false,"vision":false,"pricing":null})"},
      // A fraction, a negative count, a name that is no text, lists that are no arrays.
      {R"({"id":"m","name":7,"context_length":131072.0,"top_provider":{"max_completion_tokens":-1},)"
       R"("supported_parameters":"tools","architecture":{"input_modalities":"image"},"pricing":null})",
       R"({"id":"m","name":null,"context_length":null,"max_output":null,"tools":null,"vision":null,"pricing":null})"},
      {R"({"id":"m","pricing":"free"})",
       R"({"id":"m","name":null,"context_length":null,"max_output":null,"tools":null,"vision":null,"pricing":"free"})"},
      {R"({"id":"","top_provider":null,"architecture":[]})",
       R"({"id":"","name":null,"context_length":null,"max_output":null,"tools":null,"vision":null,"pricing":null})"},
      {R"({"id":42,"name":"x"})", std::nullopt},
      {R"({"name":"x"})", std::nullopt},
      {R"("a/b")", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    std::optional<ModelInfo> info = tolvar::providers::parse_model_info(parsed(c.element));
    // Refused rows end here, because there is no expected text to dereference further down.
    if (!c.written) {
      EXPECT_FALSE(info.has_value());
      continue;
    }
    // Fatal, since the next line dereferences the result.
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(json::to_json(*info), *c.written);
  }
}

TEST(ParseGenerationCost, Table) {
  struct Case {
    std::string reply;
    std::optional<NormalizedUsage> usage;
  };
  // The input argument is the prompt count without the cached tokens, so a reply with 1000 prompt
  // tokens, 200 of them cached, is written as 800 and 200.
  auto reported = [](std::uint64_t input, std::uint64_t cached, std::uint64_t output, std::uint64_t reasoning,
                     double cost) {
    return NormalizedUsage{.input_tokens = input,
                           .cached_input_tokens = cached,
                           .output_tokens = output,
                           .reasoning_tokens = reasoning,
                           .cost_usd = cost,
                           .cost_source = CostSource::ProviderReported};
  };
  // In the first row the native counts 1000 and 50 win over 900 and 40. In the second, 120 cached
  // tokens exceed the prompt's 100, so the input is 0 and not a wrapped number. The fourth has -3
  // and 2.0, neither a usable count, and no fallback, so both become 0 while the cost survives. An
  // integer cost is accepted, a cost in a string is not.
  const Case cases[] = {
      {R"({"data":{"total_cost":0.0042,"native_tokens_prompt":1000,"native_tokens_cached":200,)"
       R"("native_tokens_completion":50,"native_tokens_reasoning":10,"tokens_prompt":900,"tokens_completion":40}})",
       reported(800, 200, 50, 10, 0.0042)},
      {R"({"data":{"total_cost":0,"native_tokens_prompt":100,"native_tokens_cached":120}})",
       reported(0, 120, 0, 0, 0.0)},
      // The normalized counts stand in when the native ones are missing or unusable.
      {R"({"data":{"total_cost":1,"tokens_prompt":30,"tokens_completion":4,"native_tokens_prompt":null}})",
       reported(30, 0, 4, 0, 1.0)},
      {R"({"data":{"total_cost":0.5,"native_tokens_prompt":-3,"native_tokens_completion":2.0}})",
       reported(0, 0, 0, 0, 0.5)},
      {R"({"data":{"native_tokens_prompt":100,"native_tokens_completion":5}})", std::nullopt},
      {R"({"data":{"total_cost":"0.1"}})", std::nullopt},
      {R"({"data":{"total_cost":null}})", std::nullopt},
      {R"({"data":[1]})", std::nullopt},
      {R"({"total_cost":1})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(tolvar::providers::parse_generation_cost(parsed(c.reply)), c.usage);
  }
}

TEST(ParseOpenRouterKeyInfo, Table) {
  struct Case {
    std::string reply;
    std::optional<OpenRouterKeyInfo> info;
  };
  // An explicit null reads like an absent member, an unknown member such as "rate_limit" is
  // ignored, and negative amounts are allowed. One member of the wrong type refuses the whole
  // record, unlike in a model element, where only that field is lost. The array form goes by
  // position, with the label first, the limit second, the usage fifth and the free-tier flag
  // ninth; eight or ten elements are refused.
  const Case cases[] = {
      {R"({"data":{"label":"sk-or-v1-abc...","limit":null,"usage":1.5,"is_free_tier":false}})",
       OpenRouterKeyInfo{.label = "sk-or-v1-abc...", .usage = 1.5, .is_free_tier = false}},
      {R"({"data":{"limit":10,"limit_remaining":-2,"limit_reset":"monthly","usage_daily":0,"usage_weekly":0.25,)"
       R"("usage_monthly":3e2,"rate_limit":{"requests":10}}})",
       OpenRouterKeyInfo{.limit = 10.0,
                         .limit_remaining = -2.0,
                         .limit_reset = "monthly",
                         .usage_daily = 0.0,
                         .usage_weekly = 0.25,
                         .usage_monthly = 300.0}},
      {R"({"data":{}})", OpenRouterKeyInfo{}},
      {R"({"data":[null,null,null,null,null,null,null,null,null]})", OpenRouterKeyInfo{}},
      {R"({"data":["k",1,null,null,2,null,null,null,true]})",
       OpenRouterKeyInfo{.label = "k", .limit = 1.0, .usage = 2.0, .is_free_tier = true}},
      {R"({"data":[null,null,null,null,null,null,null,null]})", std::nullopt},
      {R"({"data":[null,null,null,null,null,null,null,null,null,null]})", std::nullopt},
      {R"({"data":{"limit":"10"}})", std::nullopt},
      {R"({"data":{"label":5}})", std::nullopt},
      {R"({"data":{"is_free_tier":"false"}})", std::nullopt},
      {R"({"data":null})", std::nullopt},
      {R"({"data":"x"})", std::nullopt},
      {R"({"label":"k"})", std::nullopt},
      {R"([{"data":{}}])", std::nullopt},
  };
  for (const Case& c : cases) {
    // The reply text names the row in a failure, as these rows have no titles.
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(tolvar::providers::parse_openrouter_key_info(parsed(c.reply)), c.info);
  }
}

TEST(FormUrlencode, KeepsUnreservedAndEncodesTheRest) {
  using tolvar::providers::form_urlencode;
  EXPECT_EQ(form_urlencode("gen-123_abc.x*Z9"), "gen-123_abc.x*Z9");
  // A space becomes "+", which is why a literal plus sign has to be escaped as "%2B" in the next
  // check.
  EXPECT_EQ(form_urlencode("a b/c"), "a+b%2Fc");
  // The tilde is escaped too, although general URL encoding leaves it alone; form encoding has its
  // own set of unchanged characters.
  EXPECT_EQ(form_urlencode("~!'()&=+%?#"), "%7E%21%27%28%29%26%3D%2B%25%3F%23");
  // Encoding works on bytes, not characters: the two UTF-8 bytes of one accented letter give two
  // escapes, and the line feed gives "%0A" with its leading zero.
  EXPECT_EQ(form_urlencode("\xc3\xa9\n"), "%C3%A9%0A");
  EXPECT_EQ(form_urlencode(""), "");
}

}  // namespace
