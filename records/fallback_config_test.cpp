/*
 * Checks the JSON form of the fallback chain and its switches, and what choosing a model does to
 * the chain. The reading tests are tables of input text and expected outcome, each row handed to
 * expect_reads. The send_message test parses its text first and gives the resulting value to
 * read_model_arg, while the pinning test works on C++ values alone. Error texts are compared with
 * their exact wording, and those from reading text also with their column, so rewording a message
 * or reordering the written members fails here.
 */
#include "records/fallback_config.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/settings_test_support.h"

using tolvar::records::ChainEntry;
using tolvar::records::FallbackConfig;
using tolvar::records::ProviderId;
using tolvar::testing::expect_reads;
using tolvar::testing::HasError;
using tolvar::testing::IsOkAndHolds;
using tolvar::testing::ReadCase;
namespace json = tolvar::base::json;

namespace {

// The six switches in the order they are written, with the closing brace. It continues an object
// already opened, so whatever stands before it must supply the brace, the chain and the comma
// after it.
const std::string kSwitchDefaults =
    R"("downgrade_on_soft":true,"fallback_on_error":true,"openrouter_server_fallback":true,)"
    R"("openrouter_cheapest":false,"deny_data_collection":false,"next_on_moderation":true})";

}  // namespace

// The whole text is compared, so the order of the five models counts as well as their names.
TEST(FallbackConfig, DefaultsAreFiveOpenRouterModels) {
  EXPECT_EQ(json::to_json(tolvar::records::default_fallback_config()),
            R"({"chain":[{"provider":"openrouter","model":"openai/gpt-5.4-mini"},)"
            R"({"provider":"openrouter","model":"google/gemini-3-flash-preview"},)"
            R"({"provider":"openrouter","model":"anthropic/claude-haiku-5.5"},)"
            R"({"provider":"openrouter","model":"google/gemini-2.5-flash-lite"},)"
            R"({"provider":"openrouter","model":"qwen/qwen3.7-flash"}],)" +
                kSwitchDefaults);
}

// A switch left out takes its default, but one given as null is an error. An array is read by
// position: in [[],false,false] the two values turn off downgrade_on_soft and fallback_on_error,
// and the other four switches keep their defaults. An unknown key such as "x" is ignored.
TEST(FallbackConfig, OnlyTheChainIsRequired) {
  // The "ok " prefix marks a read that succeeds, followed by the value written back as JSON; rows
  // without it expect an error text. Three different spellings of the same config share this
  // result.
  const std::string kOneEntry = R"(ok {"chain":[{"provider":"openai","model":"gpt"}],)" + kSwitchDefaults;
  // Columns count from 1 and point at the last character read: in {"chain":null} the null ends at
  // column 13. For the array with eight elements, column 37 is where the surplus one starts.
  const ReadCase cases[] = {
      {R"({"chain":[{"provider":"openai","model":"gpt"}]})", kOneEntry, ""},
      {R"([[{"provider":"openai","model":"gpt"}]])", kOneEntry, ""},
      {R"([[["openai","gpt"]],true,true,true,false,false,true])", kOneEntry, ""},
      {R"({"chain":[]})", R"(ok {"chain":[],)" + kSwitchDefaults, ""},
      {R"({"chain":[],"openrouter_cheapest":true,"next_on_moderation":false,"deny_data_collection":true})",
       R"(ok {"chain":[],"downgrade_on_soft":true,"fallback_on_error":true,"openrouter_server_fallback":true,)"
       R"("openrouter_cheapest":true,"deny_data_collection":true,"next_on_moderation":false})",
       ""},
      {R"([[],false,false])",
       R"(ok {"chain":[],"downgrade_on_soft":false,"fallback_on_error":false,"openrouter_server_fallback":true,)"
       R"("openrouter_cheapest":false,"deny_data_collection":false,"next_on_moderation":true})",
       ""},
      {R"({"downgrade_on_soft":true,"fallback_on_error":true,"openrouter_server_fallback":true,)"
       R"("openrouter_cheapest":false,"deny_data_collection":false,"next_on_moderation":true})",
       "missing field `chain` at line 1 column 168", ""},
      {R"({"chain":null})", "invalid type: null, expected a sequence at line 1 column 13", ""},
      {R"({"chain":[],"openrouter_cheapest":null})",
       "invalid type: null, expected a boolean at line 1 column 38", ""},
      {R"({"chain":[],"fallback_on_error":0})",
       "invalid type: integer `0`, expected a boolean at line 1 column 33", ""},
      {R"({"chain":[],"next_on_moderation":"false"})",
       "invalid type: string \"false\", expected a boolean at line 1 column 40", ""},
      {"[]", "invalid length 0, expected struct FallbackConfig with 7 elements at line 1 column 2", ""},
      {R"([[],true,true,true,false,false,true,true])", "trailing characters at line 1 column 37",
       "invalid length 8, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct FallbackConfig at line 1 column 4", ""},
      // Equal entries are all kept.
      {R"({"chain":[["gemini","m"],["gemini","m"]],"x":{}})",
       R"(ok {"chain":[{"provider":"gemini","model":"m"},{"provider":"gemini","model":"m"}],)" +
           kSwitchDefaults,
       ""},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.input);
    expect_reads<FallbackConfig>(c);
  }
}

// The provider may be a plain name or an object with that name as key and null as value. Names are
// case-sensitive, so OpenAI is refused, while an empty model text is accepted. With both members
// missing, provider is the one reported.
TEST(ChainEntry, ProviderAndModelAreRequired) {
  const ReadCase cases[] = {
      {R"({"provider":{"gemini":null},"model":"gemini-2.5-pro"})",
       R"(ok {"provider":"gemini","model":"gemini-2.5-pro"})", ""},
      {R"({"model":"m","provider":"ollama"})", R"(ok {"provider":"ollama","model":"m"})", ""},
      {R"({"provider":"ollama","model":""})", R"(ok {"provider":"ollama","model":""})", ""},
      {R"({"model":"m"})", "missing field `provider` at line 1 column 13", ""},
      {R"({"provider":"openai"})", "missing field `model` at line 1 column 21", ""},
      {"{}", "missing field `provider` at line 1 column 2", ""},
      {R"(["openai"])", "invalid length 1, expected struct ChainEntry with 2 elements at line 1 column 10",
       ""},
      {R"(["openai","m",1])", "trailing characters at line 1 column 15",
       "invalid length 3, expected fewer elements in array"},
      {R"({"provider":"OpenAI","model":"m"})",
       "unknown variant `OpenAI`, expected one of `openrouter`, `openai`, `anthropic`, `gemini`, `ollama` at "
       "line 1 "
       "column 20",
       ""},
      {R"({"provider":"openai","model":5})",
       "invalid type: integer `5`, expected a string at line 1 column 30", ""},
      {R"("openai/gpt")",
       "invalid type: string \"openai/gpt\", expected struct ChainEntry at line 1 column 12", ""},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.input);
    expect_reads<ChainEntry>(c);
  }
}

// A missing model and a null one both mean that nothing was chosen, which is a success. Text like
// "anthropic/claude" is not split into provider and model. The errors carry no line or column,
// because the reader gets a parsed value instead of text.
TEST(ChainEntry, ReadsTheModelArgumentOfSendMessage) {
  // An empty error means the read must succeed and yield chosen, which may itself be empty. With
  // an error set, chosen is not looked at.
  struct Case {
    std::string args;
    std::optional<ChainEntry> chosen;
    std::string error;
  };
  const Case cases[] = {
      {R"({"sessionId":"s"})", std::nullopt, ""},
      {R"({"model":null})", std::nullopt, ""},
      {R"({"model":{"provider":"anthropic","model":"claude"}})", ChainEntry{ProviderId::Anthropic, "claude"},
       ""},
      {R"({"model":["anthropic","claude"]})", ChainEntry{ProviderId::Anthropic, "claude"}, ""},
      {R"({"model":"anthropic/claude"})", std::nullopt,
       "invalid args `model` for command `send_message`: invalid type: string \"anthropic/claude\", expected "
       "struct "
       "ChainEntry"},
      {R"({"model":3})", std::nullopt,
       "invalid args `model` for command `send_message`: invalid type: integer `3`, expected struct "
       "ChainEntry"},
      {R"({"model":false})", std::nullopt,
       "invalid args `model` for command `send_message`: invalid type: boolean `false`, expected struct "
       "ChainEntry"},
      {R"({"model":{"model":"claude"}})", std::nullopt,
       "invalid args `model` for command `send_message`: missing field `provider`"},
      {R"({"model":["anthropic"]})", std::nullopt,
       "invalid args `model` for command `send_message`: invalid length 1, expected struct ChainEntry with 2 "
       "elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto args = json::parse(c.args);
    // Stops the test before the next line dereferences a failed parse.
    ASSERT_TRUE(args);
    auto read = tolvar::records::read_model_arg(*args);
    if (c.error.empty())
      EXPECT_THAT(read, IsOkAndHolds(c.chosen));
    else
      EXPECT_THAT(read, HasError(c.error));
  }
}

TEST(FallbackConfig, PinningAChosenModelPutsItFirstOnce) {
  const ChainEntry a{ProviderId::OpenRouter, "a"};
  const ChainEntry b{ProviderId::OpenRouter, "b"};
  const ChainEntry c{ProviderId::OpenRouter, "c"};
  const ChainEntry c_elsewhere{ProviderId::OpenAI, "c"};
  const ChainEntry c_upper{ProviderId::OpenRouter, "C"};
  FallbackConfig config;
  // Holds c twice, the same model text at another provider, and the same provider with other
  // letter case, so a looser comparison would remove too much.
  config.chain = {a, b, c, c_elsewhere, c, c_upper};
  // Both switches are set against their defaults, so a result rebuilt from a default config would
  // fail the comparison below.
  config.openrouter_cheapest = true;
  config.next_on_moderation = false;

  struct Case {
    const char* name;
    std::optional<ChainEntry> chosen;
    std::vector<ChainEntry> chain;
  };
  // Choosing c removes both copies and puts one in front, so six entries become five. Choosing a
  // leaves both copies of c alone: only duplicates of the chosen entry go.
  const Case cases[] = {
      // Only entries equal in provider and exact model text are removed.
      {"third moves to the front", c, {c, a, b, c_elsewhere, c_upper}},
      {"first stays first", a, {a, b, c, c_elsewhere, c, c_upper}},
      {"unknown model is added",
       ChainEntry{ProviderId::Gemini, "g"},
       {ChainEntry{ProviderId::Gemini, "g"}, a, b, c, c_elsewhere, c, c_upper}},
      {"no choice keeps the chain", std::nullopt, config.chain},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    FallbackConfig pinned = tolvar::records::pin_chosen_model(config, t.chosen);
    EXPECT_EQ(pinned.chain, t.chain);
    // Putting the original chain back leaves the switches as the only possible difference, so one
    // comparison covers them together.
    FallbackConfig switches_only = pinned;
    switches_only.chain = config.chain;
    EXPECT_EQ(switches_only, config) << "the switches stay as configured";
  }
  // With nothing to move, the chosen entry becomes the whole chain.
  FallbackConfig empty;
  EXPECT_EQ(tolvar::records::pin_chosen_model(empty, b).chain, std::vector<ChainEntry>{b});
}
