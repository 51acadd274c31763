/*
 * Checks the built-in price text, the lookups and the listing against rows written out by hand.
 * Most tests start from a freshly loaded table, and those that need a catalogue set one from small
 * model records, so the conversion from per-token rates runs as part of them. Lookups are checked
 * for the entries they must find and also for near misses such as a missing dash, another provider
 * or different letter case. The remaining tests cover row order in the listing, replacement of the
 * catalogue and the capabilities taken from a price.
 */
#include "pricing/price_table.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/time/rfc3339.h"
#include "pricing/static_prices_text.h"
#include "testing/instants.h"
#include "testing/json_texts.h"
#include "testing/matchers.h"

namespace json = tolvar::base::json;
namespace pricing = tolvar::pricing;
using tolvar::records::ModelInfo;
using tolvar::records::ModelListing;
using tolvar::records::ModelPrice;
using tolvar::records::OpenRouterCache;
using tolvar::records::PriceTier;
using tolvar::records::ProviderId;
using tolvar::testing::HasError;
using tolvar::testing::IsOk;

namespace {

// The built-in rows as the price file is documented, written out by hand.
const ModelPrice kGpt54Mini{.in = 0.75,
                            .out = 4.50,
                            .cached_in = 0.075,
                            .context = 400000,
                            .max_out = 128000,
                            .tools = true,
                            .vision = true};
// The one row of the four that has a tier, and that gives its cache read price as a ratio instead
// of a `cached_in` rate.
const ModelPrice kClaudeHaiku{.in = 0.10,
                              .out = 0.50,
                              .cache_read_ratio = 0.1,
                              .tiers = {PriceTier{.min_prompt_tokens = 100000, .in = 0.50, .out = 2.50}},
                              .context = 200000,
                              .max_out = 64000,
                              .tools = true,
                              .vision = true};
const ModelPrice kGemini3Flash{.in = 0.50,
                               .out = 3.00,
                               .cached_in = 0.05,
                               .context = 1048576,
                               .max_out = 65536,
                               .tools = true,
                               .vision = true};
const ModelPrice kGeminiFlashLite{.in = 0.10,
                                  .out = 0.40,
                                  .cached_in = 0.01,
                                  .context = 1048576,
                                  .max_out = 65536,
                                  .tools = true,
                                  .vision = true};

using tolvar::testing::parsed;

// Sets only what the catalogue conversion needs to price a model; limits and flags keep their
// defaults.
ModelInfo catalog_model(std::string id, std::string_view pricing_json) {
  return ModelInfo{.id = std::move(id), .pricing = parsed(pricing_json)};
}

using tolvar::testing::at;

TEST(StaticPrices, EmbeddedTextIsTheSourceFileByteForByte) {
  const char* root = std::getenv("TOLVAR_SOURCE_DIR");
  // Must stop the test here, because building a `std::string` from a null pointer below is
  // undefined behaviour.
  ASSERT_NE(root, nullptr) << "run through ctest";
  // Binary mode keeps line endings as they are on disk; a text-mode read on Windows would
  // translate them and spoil the byte comparison.
  std::ifstream file(std::string(root) + "/pricing/static_prices.json", std::ios::binary);
  ASSERT_TRUE(file);
  // The extra parentheses keep this from being parsed as a function declaration. Stream buffer
  // iterators also keep white space, which formatted reading would skip.
  std::string on_disk((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(pricing::static_prices_text(), on_disk);
}

TEST(StaticPrices, HoldTheFourDocumentedModels) {
  pricing::PriceTable table = pricing::load_static_prices();
  EXPECT_EQ(table.static_table.asOf, "2026-12-08");
  // Compares the whole map, so an added, dropped or altered row fails. A change to the price file
  // has to be matched in the constants above, and a new date also in the expected `asOf` and in
  // the listing test's source text.
  EXPECT_EQ(table.static_table.models, (pricing::PriceMap{
                                           {"anthropic:claude-haiku-5-5", kClaudeHaiku},
                                           {"gemini:gemini-2.5-flash-lite", kGeminiFlashLite},
                                           {"gemini:gemini-3-flash-preview", kGemini3Flash},
                                           {"openai:gpt-5.4-mini", kGpt54Mini},
                                       }));
  EXPECT_TRUE(table.openrouter.empty());
  EXPECT_FALSE(table.openrouter_fetched_at);
}

TEST(StaticPrices, ReadingRules) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> error;  // a part of the error text; nullopt: reads
  };
  const Case cases[] = {
      // Other top-level members are ignored, whatever they hold.
      {R"({"schema":9,"asOf":"d","note":[1],"models":{},"extra":{"a":null}})", std::nullopt},
      {R"({"models":{}})", "missing field `asOf`"},
      {R"({"asOf":"d"})", "missing field `models`"},
      // Inside a price: in and out are required, null means absent, unknown members are skipped.
      {R"({"asOf":"d","models":{"openai:m":{"in":1,"out":2,"cached_in":null,"tiers":null,"x":true}}})",
       std::nullopt},
      {R"({"asOf":"d","models":{"openai:m":{"out":2}}})", "missing field `in`"},
      {R"({"asOf":"d","models":{"openai:m":{"in":1,"out":2,"in":3}}})", "duplicate field `in`"},
      {R"({"asOf":"d","models":{"openai:m":{"in":1,"out":2,"context":-1}}})", "invalid value"},
      {R"({"asOf":"d","models":{"openai:m":{"in":1,"out":2,"tiers":[{"min_prompt_tokens":1.5}]}}})",
       "invalid type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto table = pricing::parse_static_prices(c.text);
    if (!c.error) {
      EXPECT_THAT(table, IsOk());
      // A table that was read holds no error, so the checks of the error text below must be
      // skipped.
      continue;
    }
    ASSERT_FALSE(table);
    // Matches a part only, so the position and other wording around the message are left open.
    EXPECT_THAT(table.error().text(), ::testing::HasSubstr(*c.error));
  }
}

TEST(LookupPrice, FindsBuiltInModelsByExactKeyOrDatedSuffix) {
  pricing::PriceTable table = pricing::load_static_prices();
  struct Case {
    ProviderId provider;
    std::string_view model;
    // Points to a constant in this file, not into the table, so a hit is compared by value through
    // `Pointee`; null means that no price may be found.
    const ModelPrice* expected;
  };
  // The fallback works in one direction: a longer id can reach a shorter key, but "gpt-5.4" does
  // not reach "gpt-5.4-mini". A bare trailing dash is enough, since only the character right after
  // the key is tested and nothing has to follow it.
  const Case cases[] = {
      {ProviderId::OpenAI, "gpt-5.4-mini", &kGpt54Mini},
      {ProviderId::OpenAI, "gpt-5.4-mini-2026-03-05", &kGpt54Mini},
      {ProviderId::OpenAI, "gpt-5.4-mini2", nullptr},
      {ProviderId::OpenAI, "gpt-5.4", nullptr},
      {ProviderId::OpenAI, "gpt-5.4-mini-", &kGpt54Mini},
      {ProviderId::Anthropic, "gpt-5.4-mini", nullptr},
      {ProviderId::Anthropic, "claude-haiku-5-5", &kClaudeHaiku},
      {ProviderId::Gemini, "gemini-2.5-flash-lite", &kGeminiFlashLite},
      {ProviderId::Ollama, "gpt-5.4-mini", nullptr},
      // OpenRouter never reaches the built-in table.
      {ProviderId::OpenRouter, "gpt-5.4-mini", nullptr},
      {ProviderId::OpenRouter, "openai:gpt-5.4-mini", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << json::enum_name(c.provider) << " " << c.model);
    const ModelPrice* found = pricing::lookup_price(table, c.provider, c.model);
    if (c.expected == nullptr)
      EXPECT_EQ(found, nullptr);
    else
      EXPECT_THAT(found, ::testing::Pointee(*c.expected));
  }
}

TEST(LookupPrice, OpenRouterNeedsTheExactCatalogueId) {
  pricing::PriceTable table = pricing::load_static_prices();
  pricing::set_openrouter_catalog(
      table,
      OpenRouterCache{.fetched_at = at("2026-05-01T10:00:00Z"),
                      .models = {catalog_model("openai:gpt-5.4-mini", R"({"prompt":1e-6,"completion":2e-6})"),
                                 catalog_model("vendor/model", R"({"prompt":3e-6,"completion":4e-6})")}});
  const ModelPrice* exact = pricing::lookup_price(table, ProviderId::OpenRouter, "openai:gpt-5.4-mini");
  ASSERT_NE(exact, nullptr);
  // The built-in table has this very key with an input price of 0.75. Getting 1.0, from 1e-6 per
  // token, shows that the catalogue answered.
  EXPECT_DOUBLE_EQ(exact->in, 1.0);
  // Three near misses: the id without its prefix, an id with a dashed suffix that the built-in
  // lookup would accept, and a different letter case.
  EXPECT_EQ(pricing::lookup_price(table, ProviderId::OpenRouter, "gpt-5.4-mini"), nullptr);
  EXPECT_EQ(pricing::lookup_price(table, ProviderId::OpenRouter, "vendor/model-2026"), nullptr);
  EXPECT_EQ(pricing::lookup_price(table, ProviderId::OpenRouter, "VENDOR/MODEL"), nullptr);
  // The catalogue is OpenRouter's alone.
  EXPECT_EQ(pricing::lookup_price(table, ProviderId::OpenAI, "vendor/model"), nullptr);
}

TEST(FindPriceByKey, PrefersTheLongestDashedPrefix) {
  // One key is a dashed prefix of the other, so an id such as "gemini:gemini-2.5-flash-lite-001"
  // extends both. The length comparison has to pick the "-lite" entry, whatever order the map is
  // walked in.
  const pricing::PriceMap map = {{"gemini:gemini-2.5-flash", ModelPrice{.in = 1, .out = 1}},
                                 {"gemini:gemini-2.5-flash-lite", ModelPrice{.in = 2, .out = 2}}};
  struct Case {
    std::string_view key;
    std::optional<std::string> found_key;
  };
  // In "flash-lit" the "-lite" key is no prefix, yet the text after "flash" starts with a dash, so
  // the shorter key matches. "flashy" continues without a dash and matches neither.
  const Case cases[] = {
      {"gemini:gemini-2.5-flash-lite-001", "gemini:gemini-2.5-flash-lite"},
      {"gemini:gemini-2.5-flash-lite", "gemini:gemini-2.5-flash-lite"},
      {"gemini:gemini-2.5-flash-002", "gemini:gemini-2.5-flash"},
      {"gemini:gemini-2.5-flash-lit", "gemini:gemini-2.5-flash"},
      {"gemini:gemini-2.5-flashy", std::nullopt},
      {"gemini:gemini-2.5", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const ModelPrice* found = pricing::find_price_by_key(map, c.key);
    // Compares addresses and not values: the lookup must return a pointer to the map's own entry,
    // not to a copy.
    EXPECT_EQ(found, c.found_key ? &map.at(*c.found_key) : nullptr);
  }
}

TEST(ListPrices, BuiltInRowsOnlyUntilACatalogueIsSet) {
  pricing::PriceTable table = pricing::load_static_prices();
  const std::string source = "static 2026-12-08";
  // Rows follow the bytes of the full key, so the provider text sorts first and then the model:
  // "gemini-2.5" comes before "gemini-3" because "2" sorts below "3".
  EXPECT_EQ(pricing::list_prices(table),
            (std::vector<ModelListing>{
                {ProviderId::Anthropic, "claude-haiku-5-5", kClaudeHaiku, source},
                {ProviderId::Gemini, "gemini-2.5-flash-lite", kGeminiFlashLite, source},
                {ProviderId::Gemini, "gemini-3-flash-preview", kGemini3Flash, source},
                {ProviderId::OpenAI, "gpt-5.4-mini", kGpt54Mini, source},
            }));
}

TEST(ListPrices, CatalogueRowsFollowInIdOrderWithoutUnpricedModels) {
  // Two of the four entries get no row, for different reasons: "no-colon" has nothing to split at,
  // while "mistral:m" splits but its prefix is not read as a provider id.
  pricing::PriceTable table{.static_table = {.asOf = "d",
                                             .models = {{"openai:a", ModelPrice{.in = 1, .out = 2}},
                                                        {"no-colon", ModelPrice{}},
                                                        {"mistral:m", ModelPrice{}},
                                                        {"ollama:llama:8b", ModelPrice{.in = 0}}}}};
  // The models are given with "z/last" first, so the expected order can only come from the map's
  // sorting. "m/negative" has a negative prompt rate, gets no price and so never enters the
  // catalogue.
  pricing::set_openrouter_catalog(
      table,
      OpenRouterCache{.fetched_at = at("2026-05-01T10:00:00Z"),
                      .models = {catalog_model("z/last", R"({"prompt":"0","completion":"0"})"),
                                 catalog_model("a/first", R"({"prompt":"0.000001","completion":"0.000002"})"),
                                 catalog_model("m/negative", R"({"prompt":"-1","completion":"0.000002"})")}});
  std::vector<ModelListing> rows = pricing::list_prices(table);
  std::vector<std::string> seen;
  for (const ModelListing& row : rows)
    seen.push_back(fmt::format("{} {} {}", json::enum_name(row.provider), row.model, row.source));
  // A key without a provider prefix gets no row; the model id keeps any further colon.
  EXPECT_THAT(seen, ::testing::ElementsAre("ollama llama:8b static d", "openai a static d",
                                           "openrouter a/first openrouter /models",
                                           "openrouter z/last openrouter /models"));
}

TEST(SetOpenRouterCatalog, ReplacesTheWholeCatalogueAndItsTime) {
  pricing::PriceTable table = pricing::load_static_prices();
  pricing::set_openrouter_catalog(
      table,
      OpenRouterCache{.fetched_at = at("2026-05-01T10:00:00Z"),
                      .models = {catalog_model("a/old", R"({"prompt":"1e-6","completion":"1e-6"})"),
                                 catalog_model("b/kept", R"({"prompt":"1e-6","completion":"1e-6"})")}});
  // Leaves out "a/old" and changes the input rate of "b/kept", so a merge into the first catalogue
  // would show up as a surviving entry.
  pricing::set_openrouter_catalog(
      table,
      OpenRouterCache{.fetched_at = at("2026-05-02T10:00:00Z"),
                      .models = {catalog_model("b/kept", R"({"prompt":"2e-6","completion":"1e-6"})")}});
  EXPECT_EQ(pricing::lookup_price(table, ProviderId::OpenRouter, "a/old"), nullptr);
  // Looked up after the second call, since that call destroys the entries of the first catalogue
  // and any pointer to them.
  const ModelPrice* kept = pricing::lookup_price(table, ProviderId::OpenRouter, "b/kept");
  ASSERT_NE(kept, nullptr);
  EXPECT_DOUBLE_EQ(kept->in, 2.0);
  EXPECT_EQ(table.openrouter_fetched_at, at("2026-05-02T10:00:00Z"));
  // The built-in part never changes.
  EXPECT_EQ(table.static_table, pricing::load_static_prices().static_table);
}

TEST(ModelCaps, WhatThePriceStatesOfTheModel) {
  const pricing::PriceTable table = pricing::load_static_prices();
  EXPECT_EQ(pricing::model_caps(table, ProviderId::OpenAI, "gpt-5.4-mini"),
            (tolvar::records::ModelCaps{.tools = true, .vision = true, .context = 400'000}));
  // The dated id has no entry of its own; it reaches the undated one through the dashed fallback
  // and must report the same capabilities.
  EXPECT_EQ(pricing::model_caps(table, ProviderId::OpenAI, "gpt-5.4-mini-2026-03-05"),
            pricing::model_caps(table, ProviderId::OpenAI, "gpt-5.4-mini"));
  // Without a price the result equals a default-made record, in which nothing is stated about the
  // model.
  EXPECT_EQ(pricing::model_caps(table, ProviderId::OpenAI, "no-such-model"), tolvar::records::ModelCaps{});
}

}  // namespace
