/*
 * Runs OpenRouter pricing JSON through the converter and compares the resulting prices, tiers and
 * price map with values written out by hand. Most tests are tables of cases: a JSON text goes
 * through `parsed` into a model record, and the converter's result is checked member by member.
 * The rate tests cover both ways a rate can be refused, as text that does not read and as a number
 * outside the accepted range. The later tests call the override parser and the map builder
 * directly, so tier positions and duplicate ids are checked apart from the rules for a single
 * price.
 */
#include "pricing/openrouter_prices.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "testing/json_texts.h"

namespace json = tolvar::base::json;
namespace pricing = tolvar::pricing;
using tolvar::records::ModelInfo;
using tolvar::records::ModelPrice;
using tolvar::records::PriceTier;

namespace {

using tolvar::testing::parsed;

// Wraps the pricing text in a model whose limits and flags keep their defaults, so the result
// depends on the JSON alone.
std::optional<ModelPrice> price_of(std::string_view pricing_json) {
  return pricing::parse_openrouter_pricing(ModelInfo{.id = "v/m", .pricing = parsed(pricing_json)});
}

TEST(OpenRouterPricing, ConvertsPerTokenRatesToPerMillion) {
  struct Case {
    std::string_view pricing;
    // Also decides what the loop expects: a value here means a price must exist, and only then is
    // `out` read. A case with `in` set therefore needs `out` set too.
    std::optional<double> in;  // nullopt: the model gets no price
    std::optional<double> out;
  };
  const Case cases[] = {
      {R"({"prompt":"0.0000003","completion":"0.0000015"})", 0.3, 1.5},
      {R"({"prompt":3e-7,"completion":0.0000015})", 0.3, 1.5},
      {R"({"prompt":0,"completion":"0"})", 0.0, 0.0},
      {R"({"prompt":"+1e-6","completion":"2E-6"})", 1.0, 2.0},
      {R"({"prompt":".000001","completion":"1."})", 1.0, 1'000'000.0},
      {R"({"prompt":"-0","completion":"0"})", 0.0, 0.0},
      // Too small for a double: zero, still a price.
      {R"({"prompt":"1e-999","completion":"0"})", 0.0, 0.0},
      {R"({"prompt":"-1","completion":"0.0000015"})", std::nullopt, std::nullopt},
      {R"({"prompt":-0.000001,"completion":0})", std::nullopt, std::nullopt},
      {R"({"prompt":"0.0000003"})", std::nullopt, std::nullopt},
      {R"({"completion":"0.0000003"})", std::nullopt, std::nullopt},
      {R"({"prompt":true,"completion":"0.0000015"})", std::nullopt, std::nullopt},
      {R"({"prompt":null,"completion":"0.0000015"})", std::nullopt, std::nullopt},
      {R"({"prompt":["1"],"completion":"0.0000015"})", std::nullopt, std::nullopt},
      {R"({"prompt":" 0.1","completion":"0.1"})", std::nullopt, std::nullopt},
      {R"({"prompt":"0.1 ","completion":"0.1"})", std::nullopt, std::nullopt},
      {R"({"prompt":"","completion":"0.1"})", std::nullopt, std::nullopt},
      {R"({"prompt":"0x10","completion":"0.1"})", std::nullopt, std::nullopt},
      {R"({"prompt":"1,5","completion":"0.1"})", std::nullopt, std::nullopt},
      {R"({"prompt":"++1","completion":"0.1"})", std::nullopt, std::nullopt},
      {R"({"prompt":"free","completion":"0.1"})", std::nullopt, std::nullopt},
      // Not finite, or finite per token but not per million: no price at all, rather than a price that
      // every budget comparison would silently pass.
      {R"({"prompt":"NaN","completion":"0.1"})", std::nullopt, std::nullopt},
      {R"({"prompt":"0.1","completion":"nan"})", std::nullopt, std::nullopt},
      {R"({"prompt":"inf","completion":"0.1"})", std::nullopt, std::nullopt},
      {R"({"prompt":"Infinity","completion":"0.1"})", std::nullopt, std::nullopt},
      {R"({"prompt":"-inf","completion":"0.1"})", std::nullopt, std::nullopt},
      {R"({"prompt":"1e999","completion":"0.1"})", std::nullopt, std::nullopt},
      {R"({"prompt":"1e305","completion":"0.1"})", std::nullopt, std::nullopt},
      {R"({"prompt":1e305,"completion":"0.1"})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The assertions sit on the same lines for all cases, so the JSON is added to failure messages
    // to tell which case failed.
    SCOPED_TRACE(c.pricing);
    std::optional<ModelPrice> price = price_of(c.pricing);
    // Past this point both sides have a value or neither has, which is what allows `*c.in` to be
    // read below. A mismatch leaves the whole test, so later cases do not run.
    ASSERT_EQ(price.has_value(), c.in.has_value());
    if (!price) continue;
    // Scaling by a million can leave a rounding difference: 0.0000003 has no exact binary form, so
    // its product need not be the very double written as 0.3. The comparison allows a few units in
    // the last place.
    EXPECT_DOUBLE_EQ(price->in, *c.in);
    EXPECT_DOUBLE_EQ(price->out, *c.out);
    // -0 and 0 compare equal, so the check of `in` above cannot tell them apart. The case "-0"
    // passes here only because `per_million` adds 0.0 after scaling, which turns -0 into +0.
    EXPECT_FALSE(std::signbit(price->in));
  }
}

TEST(OpenRouterPricing, PricingThatIsNoObjectGivesNoPrice) {
  // Here the pricing member is left unset; the loop below sets it to JSON values of other kinds
  // instead.
  EXPECT_FALSE(pricing::parse_openrouter_pricing(ModelInfo{.id = "v/m"}));
  for (std::string_view text : {"null", R"("0.1")", "[]", "1"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(price_of(text));
  }
}

TEST(OpenRouterPricing, OptionalRatesAndCharges) {
  struct Case {
    // Spliced in after "completion" and a comma, so it must hold at least one member and no
    // enclosing braces; an empty text would leave a trailing comma and invalid JSON.
    std::string_view extra;  // members added to a priced object
    ModelPrice expected;
  };
  const Case cases[] = {
      {R"("input_cache_read":"0.00000003","input_cache_write":3.75e-7)",
       {.in = 1, .out = 2, .cached_in = 0.03, .cache_write_5m = 0.375}},
      // A zero cache rate is a rate; a zero charge is none.
      {R"("input_cache_read":"0","image":"0","request":0)", {.in = 1, .out = 2, .cached_in = 0.0}},
      {R"("image":"0.002","request":0.001)", {.in = 1, .out = 2, .per_image = 0.002, .per_request = 0.001}},
      {R"("input_cache_read":"-1","input_cache_write":"x","image":"-0.1","request":true)",
       {.in = 1, .out = 2}},
      {R"("input_cache_read":"NaN","input_cache_write":"inf","image":"inf","request":"NaN")",
       {.in = 1, .out = 2}},
      {R"("image":"1e999","request":"1e400")", {.in = 1, .out = 2}},
      // The one-hour cache write and the ratio never come from the catalogue.
      {R"("cache_write_1h":"0.000001","cache_read_ratio":0.5,"web_search":"0.01")", {.in = 1, .out = 2}},
      {R"("overrides":{"prompt":"1"})", {.in = 1, .out = 2}},
      {R"("overrides":null)", {.in = 1, .out = 2}},
      {R"("overrides":[])", {.in = 1, .out = 2}},
      {R"("overrides":[{"min_prompt_tokens":200000,"prompt":"0.000002"}])",
       {.in = 1, .out = 2, .tiers = {PriceTier{.min_prompt_tokens = 200000, .in = 2.0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    // Doubled braces are fmt's escape for literal ones, and the single `{}` takes the extra
    // members. With "request":0 the text becomes
    // {"prompt":"0.000001","completion":"0.000002","request":0}.
    std::optional<ModelPrice> price =
        price_of(fmt::format(R"({{"prompt":"0.000001","completion":"0.000002",{}}})", c.extra));
    ASSERT_TRUE(price);
    // Every rate here is a short decimal; compare after the per-million scaling rounds it.
    ASSERT_EQ(price->cached_in.has_value(), c.expected.cached_in.has_value());
    // The assertion above has matched presence on both sides, so the expected rate can be read as
    // well.
    if (price->cached_in) {
      EXPECT_DOUBLE_EQ(*price->cached_in, *c.expected.cached_in);
    }
    ASSERT_EQ(price->cache_write_5m.has_value(), c.expected.cache_write_5m.has_value());
    if (price->cache_write_5m) {
      EXPECT_DOUBLE_EQ(*price->cache_write_5m, *c.expected.cache_write_5m);
    }
    // Charges are not scaled, so 0.002 read from text and the literal 0.002 are the same double
    // and plain equality is enough. Absent charges compare equal as empty optionals.
    EXPECT_EQ(price->per_image, c.expected.per_image);
    EXPECT_EQ(price->per_request, c.expected.per_request);
    EXPECT_EQ(price->cache_write_1h, std::nullopt);
    EXPECT_EQ(price->cache_read_ratio, std::nullopt);
    ASSERT_EQ(price->tiers.size(), c.expected.tiers.size());
    for (std::size_t i = 0; i < price->tiers.size(); ++i) {
      EXPECT_EQ(price->tiers[i].min_prompt_tokens, c.expected.tiers[i].min_prompt_tokens);
      // -1 stands for an absent rate. Negative rates are refused, so no converted rate can be -1,
      // and an absent rate matches only an expected absent one.
      EXPECT_DOUBLE_EQ(price->tiers[i].in.value_or(-1), c.expected.tiers[i].in.value_or(-1));
    }
  }
}

TEST(OpenRouterPricing, CopiesTheModelsLimitsAndFlags) {
  ModelInfo model{.id = "v/m",
                  .name = "V: M",
                  .context_length = 131072,
                  .max_output = 8192,
                  .tools = true,
                  .vision = false,
                  .pricing = parsed(R"({"prompt":"0","completion":"0"})")};
  // Zero rates scale without rounding, so the whole record can be compared exactly. That also
  // shows that the optional rates, the charges and the tiers stay empty when the JSON does not
  // name them.
  EXPECT_EQ(
      pricing::parse_openrouter_pricing(model),
      (ModelPrice{.in = 0, .out = 0, .context = 131072, .max_out = 8192, .tools = true, .vision = false}));
}

TEST(OpenRouterOverrides, OneTierPerElement) {
  std::vector<PriceTier> tiers = pricing::parse_openrouter_overrides(parsed(R"([
      {"min_prompt_tokens":128000,"prompt":"0.000002","completion":4e-6,
       "input_cache_read":"0","input_cache_write":"0.0000025"},
      {"utc_start":"22:00","utc_end":"06:00","prompt":"-1","completion":"NaN"},
      "not an object",
      {"min_prompt_tokens":"128000","utc_start":2200,"utc_end":null},
      {"min_prompt_tokens":1.5},
      {"min_prompt_tokens":-1},
      {"min_prompt_tokens":1e5},
      null
  ])"));
  // Elements that hold nothing usable keep their place, so the eight inputs give eight tiers and
  // each index below matches the element's position in the array. The assertion must come first,
  // since the lines after it index up to 7.
  ASSERT_EQ(tiers.size(), 8u);
  EXPECT_EQ(tiers[0].min_prompt_tokens, 128000u);
  EXPECT_DOUBLE_EQ(tiers[0].in.value_or(-1), 2.0);
  EXPECT_DOUBLE_EQ(tiers[0].out.value_or(-1), 4.0);
  // Compared with an optional holding 0, so an absent rate would fail: a free cache read is
  // different from an unstated one.
  EXPECT_EQ(tiers[0].cached_in, 0.0);
  EXPECT_DOUBLE_EQ(tiers[0].cache_write_5m.value_or(-1), 2.5);
  // Window texts are kept as they are (checked when the tier is used); unusable rates are absent.
  EXPECT_EQ(tiers[1], (PriceTier{.utc_start = "22:00", .utc_end = "06:00"}));
  EXPECT_EQ(tiers[2], PriceTier{});
  // A count must be a JSON integer; texts, fractions, negatives and exponent forms are absent.
  EXPECT_EQ(tiers[3], PriceTier{});
  EXPECT_EQ(tiers[4], PriceTier{});
  EXPECT_EQ(tiers[5], PriceTier{});
  EXPECT_EQ(tiers[6], PriceTier{});
  EXPECT_EQ(tiers[7], PriceTier{});
  // An object where the array belongs gives an empty list, not a single tier made from its
  // members.
  EXPECT_TRUE(pricing::parse_openrouter_overrides(parsed(R"({"prompt":"1"})")).empty());
}

TEST(BuildOpenRouterPrices, KeepsPricedModelsAndTheLastOfAnId) {
  std::vector<ModelInfo> models = {
      {.id = "b/twice", .pricing = parsed(R"({"prompt":"0.000001","completion":"0.000001"})")},
      {.id = "a/unpriced", .pricing = parsed(R"({"prompt":"0.000001"})")},
      {.id = "c/no-pricing"},
      {.id = "b/twice", .pricing = parsed(R"({"prompt":"0.000003","completion":"0.000001"})")},
      {.id = "a/priced", .pricing = parsed(R"({"prompt":"0","completion":"0"})")},
  };
  pricing::PriceMap prices = pricing::build_openrouter_prices(models);
  // Of the five models, "a/unpriced" lacks a completion rate and "c/no-pricing" has no pricing at
  // all, while the two "b/twice" entries share one key. That leaves "b/twice" and "a/priced".
  ASSERT_EQ(prices.size(), 2u);
  EXPECT_TRUE(prices.contains("a/priced"));
  // The later entry's 0.000003 per token replaces the earlier 0.000001; an insertion that kept
  // existing keys would give 1.0 here.
  EXPECT_DOUBLE_EQ(prices.at("b/twice").in, 3.0);
}

}  // namespace
