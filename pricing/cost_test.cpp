/*
 * Checks the rates, call costs, projections and blended prices of the pricing code against figures
 * worked out by hand. Tests start from the built-in prices of load_static_prices or from a
 * ModelPrice written in place; where a special price is needed, the test adds it to its own loaded
 * table under "provider:model" or installs an OpenRouter catalogue. Tests with several inputs loop
 * over Case rows under SCOPED_TRACE, so a failure names its row. Many expected figures rest on the
 * built-in prices of the named models, so a change to those prices means working the figures out
 * again.
 */
#include "pricing/cost.h"

#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/time/rfc3339.h"
#include "pricing/openrouter_prices.h"
#include "testing/instants.h"

namespace json = tolvar::base::json;
namespace pricing = tolvar::pricing;
using tolvar::base::time::UtcInstant;
using tolvar::records::CostSource;
using tolvar::records::ModelInfo;
using tolvar::records::ModelPrice;
using tolvar::records::NormalizedUsage;
using tolvar::records::OpenRouterCache;
using tolvar::records::PriceTier;
using tolvar::records::ProviderId;

namespace {

using tolvar::testing::at;

// A fixed instant, so that no figure depends on the clock of the machine that runs the tests.
const UtcInstant kNoon = at("2026-06-15T12:00:00Z");

// Compares with EXPECT_DOUBLE_EQ and not with the exact operator== of EffectiveRates, because
// derived rates carry rounding: 0.1 × 3.0 is not the same double as 0.3. The checks do not stop at
// the first mismatch, so one run shows each rate that is off.
void expect_rates(const pricing::EffectiveRates& got, const pricing::EffectiveRates& expected) {
  EXPECT_DOUBLE_EQ(got.in, expected.in);
  EXPECT_DOUBLE_EQ(got.out, expected.out);
  EXPECT_DOUBLE_EQ(got.cached_in, expected.cached_in);
  EXPECT_DOUBLE_EQ(got.cache_write_5m, expected.cache_write_5m);
  EXPECT_DOUBLE_EQ(got.cache_write_1h, expected.cache_write_1h);
}

// `cached` comes on top of `input` and is not a part of it: prompt_size adds the two, so
// tokens(50'000, 40'000, 1'000) is a prompt of 90,000 tokens.
NormalizedUsage tokens(std::uint64_t input, std::uint64_t cached, std::uint64_t output) {
  return NormalizedUsage{.input_tokens = input, .cached_input_tokens = cached, .output_tokens = output};
}

// The built-in table's Claude Haiku model: in 0.10, out 0.50, cache_read_ratio 0.1, and from 100,000
// prompt tokens in 0.50 and out 2.50.
TEST(ComputeCost, WorkedFiguresOfTheTieredBuiltInModel) {
  const pricing::PriceTable table = pricing::load_static_prices();
  struct Case {
    const char* what;
    NormalizedUsage usage;
    double cost;
  };
  // The tier goes by the whole prompt, cached tokens included, and then sets the rate of all
  // tokens, not just of those past the limit. Below: 90,000 prompt tokens, (50,000 × 0.10 + 40,000
  // × 0.01 + 1,000 × 0.50) / 1e6 = 0.0059. Above: 110,000 prompt tokens, (50,000 × 0.50 + 60,000 ×
  // 0.05 + 1,000 × 2.50) / 1e6 = 0.0305. The last two rows pin the limit as inclusive: one token
  // more raises the cost from 0.0099999 to 0.05.
  const Case cases[] = {
      {"below the tier", tokens(50'000, 40'000, 1'000), 0.0059},
      {"above the tier", tokens(60'000 - 10'000, 60'000, 1'000), 0.0305},
      {"exactly at the tier", tokens(100'000, 0, 0), 0.05},
      {"one token short of the tier", tokens(99'999, 0, 0), 0.0099999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NormalizedUsage priced = pricing::compute_cost(table, ProviderId::Anthropic, "claude-haiku-5-5",
                                                   "claude-haiku-5-5", c.usage, kNoon);
    // Stops the test here when the cost is absent, since the next line dereferences it.
    ASSERT_TRUE(priced.cost_usd);
    EXPECT_NEAR(*priced.cost_usd, c.cost, 1e-15);
    EXPECT_EQ(priced.cost_source, CostSource::Computed);
    // The token counts are untouched.
    NormalizedUsage counts = priced;
    // With the two cost members put back, comparing the whole struct shows that compute_cost
    // changed nothing else, including members that no row sets.
    counts.cost_usd = c.usage.cost_usd;
    counts.cost_source = c.usage.cost_source;
    EXPECT_EQ(counts, c.usage);
  }
}

TEST(EffectiveRates, DefaultCacheRatesFollowTheFinalInputRate) {
  const pricing::PriceTable table = pricing::load_static_prices();
  const ModelPrice& haiku = table.static_table.models.at("anthropic:claude-haiku-5-5");
  // 90,000 tokens stay below the tier, so the cache rates come from 0.10: × 0.1 = 0.01, × 1.25 =
  // 0.125, × 2 = 0.2.
  expect_rates(pricing::effective_rates(haiku, 90'000, kNoon),
               {.in = 0.10, .out = 0.50, .cached_in = 0.01, .cache_write_5m = 0.125, .cache_write_1h = 0.2});
  // The tier states only in and out, yet the three cache rates move too, because effective_rates
  // derives them after the tiers: from 0.50 they become 0.05, 0.625 and 1.0.
  expect_rates(pricing::effective_rates(haiku, 110'000, kNoon),
               {.in = 0.50, .out = 2.50, .cached_in = 0.05, .cache_write_5m = 0.625, .cache_write_1h = 1.0});
  // A stated cached rate is kept; the write rates come from the input rate.
  const ModelPrice& mini = table.static_table.models.at("openai:gpt-5.4-mini");
  // The write rates are 1.25 × 0.75 = 0.9375 and 2 × 0.75 = 1.5.
  expect_rates(
      pricing::effective_rates(mini, 1'000, kNoon),
      {.in = 0.75, .out = 4.50, .cached_in = 0.075, .cache_write_5m = 0.9375, .cache_write_1h = 1.5});
  // Without a ratio the cached rate is a tenth of the input rate; stated write rates stay.
  expect_rates(pricing::effective_rates(
                   ModelPrice{.in = 2, .out = 8, .cache_write_5m = 3, .cache_write_1h = 5}, 0, kNoon),
               {.in = 2, .out = 8, .cached_in = 0.2, .cache_write_5m = 3, .cache_write_1h = 5});
}

// The rows before 1970 depend on rounding down to the day. 1969-12-31T12:00 is minute -720 of the
// epoch; floor puts its day at -1440, which gives minute 720 of the day, outside the window.
// Rounding toward zero would give -720, which is less than the end at 360, and the tier would
// wrongly apply.
TEST(EffectiveRates, TimeWindows) {
  // The base input rate is 1 and the tier's is 9, so the returned rate tells whether the tier
  // applied. The tier has no minimum prompt, which leaves the window as its only condition.
  auto in_rate = [](std::optional<std::string> start, std::optional<std::string> end, std::string_view time) {
    ModelPrice price{.in = 1, .out = 1, .tiers = {PriceTier{.utc_start = start, .utc_end = end, .in = 9}}};
    return pricing::effective_rates(price, 0, at(time)).in;
  };
  // A nullopt end means the tier does not have it; an empty string is an end that is present but
  // does not read. Both keep the tier from applying when the other end is set.
  struct Case {
    std::optional<std::string> start;
    std::optional<std::string> end;
    std::string_view time;
    bool applies;
  };
  // Times are compared as whole minutes: 22:00 is 1320 and 06:00 is 360, so 05:59:59.999 floors to
  // 359 and is inside, while 06:00 is outside. Equal ends take the same-day branch, where no
  // minute is both >= 720 and < 720. The end is exclusive and "24:00" does not read, so a window
  // that runs up to midnight must end at "00:00". "6" fails for want of a colon, "22:00:00" for
  // the text left over after the minutes.
  const Case cases[] = {
      // Across midnight: now >= start or now < end, to the minute.
      {"22:00", "06:00", "2026-06-15T23:59:00Z", true},
      {"22:00", "06:00", "2026-06-15T05:59:59.999Z", true},
      {"22:00", "06:00", "2026-06-15T22:00:00Z", true},
      {"22:00", "06:00", "2026-06-15T00:00:00Z", true},
      {"22:00", "06:00", "2026-06-15T06:00:00Z", false},
      {"22:00", "06:00", "2026-06-15T21:59:59Z", false},
      // Within a day: start <= now < end.
      {"09:30", "17:00", "2026-06-15T09:30:00Z", true},
      {"09:30", "17:00", "2026-06-15T16:59:59Z", true},
      {"09:30", "17:00", "2026-06-15T17:00:00Z", false},
      {"09:30", "17:00", "2026-06-15T09:29:59Z", false},
      {"00:00", "23:59", "2026-06-15T23:58:30Z", true},
      // An empty window, one end only, or an end that does not read: never.
      {"12:00", "12:00", "2026-06-15T12:00:00Z", false},
      {"12:00", "12:00", "2026-06-15T00:00:00Z", false},
      {"22:00", std::nullopt, "2026-06-15T23:00:00Z", false},
      {std::nullopt, "06:00", "2026-06-15T01:00:00Z", false},
      {"25:00", "06:00", "2026-06-15T01:00:00Z", false},
      {"22:60", "06:00", "2026-06-15T23:00:00Z", false},
      {"22:00", "6", "2026-06-15T01:00:00Z", false},
      {"22:00:00", "06:00", "2026-06-15T23:00:00Z", false},
      {" 22:00", "06:00", "2026-06-15T23:00:00Z", false},
      {"", "06:00", "2026-06-15T01:00:00Z", false},
      // One-digit fields read as the same times.
      {"9:05", "10:00", "2026-06-15T09:05:00Z", true},
      // Before 1970 the time of day still counts from midnight.
      {"22:00", "06:00", "1969-12-31T23:30:00Z", true},
      {"22:00", "06:00", "1969-12-31T12:00:00Z", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start.value_or("-") << " to " << c.end.value_or("-") << " at "
                                    << c.time);
    // Exact comparison works here because a stated input rate passes through effective_rates
    // without arithmetic.
    EXPECT_EQ(in_rate(c.start, c.end, c.time), c.applies ? 9.0 : 1.0);
  }
}

TEST(EffectiveRates, EveryApplyingTierInListOrder) {
  // The order of the first two tiers matters. The input rate of the second drops the 0.2 set by
  // the first, unless the price states a cached rate itself; with the two swapped, 0.2 would come
  // last and stay in both cases.
  const std::vector<PriceTier> tiers = {
      PriceTier{.cached_in = 0.2}, PriceTier{.in = 3.0},
      PriceTier{.min_prompt_tokens = 1'000'000, .in = 100, .out = 100},  // too small a prompt
  };
  // The second tier's input rate brings the derived cached rate back: 0.1 × 3.0.
  expect_rates(pricing::effective_rates(ModelPrice{.in = 1, .out = 2, .tiers = tiers}, 500, kNoon),
               {.in = 3.0, .out = 2, .cached_in = 0.3, .cache_write_5m = 3.75, .cache_write_1h = 6.0});
  // A price with its own cached rate keeps what the first tier set.
  expect_rates(
      pricing::effective_rates(ModelPrice{.in = 1, .out = 2, .cached_in = 0.5, .tiers = tiers}, 500, kNoon),
      {.in = 3.0, .out = 2, .cached_in = 0.2, .cache_write_5m = 3.75, .cache_write_1h = 6.0});
  // A later tier overrides an earlier one; the one-hour write rate never comes from a tier.
  const ModelPrice layered{.in = 1,
                           .out = 2,
                           .cache_write_1h = 7,
                           .cache_read_ratio = 0.5,
                           .tiers = {PriceTier{.in = 4, .cache_write_5m = 1}, PriceTier{.in = 6, .out = 5}}};
  // Both tiers apply. The second replaces the input rate 4 by 6, and the cached rate follows as
  // 0.5 × 6 = 3. The five-minute write rate 1 of the first tier stays, since a new input rate
  // resets only the cached rate.
  expect_rates(pricing::effective_rates(layered, 0, kNoon),
               {.in = 6, .out = 5, .cached_in = 3, .cache_write_5m = 1, .cache_write_1h = 7});
}

TEST(ComputeCost, SourcesOfTheFigure) {
  const pricing::PriceTable table = pricing::load_static_prices();
  // One million input tokens make the cost in USD equal to the input rate per million, so 0.75 in
  // the rows below is simply the input rate of gpt-5.4-mini.
  NormalizedUsage usage = tokens(1'000'000, 0, 0);
  // cost_in and source_in are what the usage carries into compute_cost; cost and source are what
  // must come out, with nullopt for no figure.
  struct Case {
    const char* what;
    ProviderId provider;
    std::string_view actual;
    std::string_view requested;
    std::optional<double> cost_in;
    CostSource source_in;
    std::optional<double> cost;
    CostSource source;
  };
  // The rows follow the order of checks in compute_cost: a usable reported figure, a free
  // provider, the actual model, the requested model. The Ollama row marked as reported has no
  // figure, so it gets past the first check and ends as free. Only the estimated mark survives
  // pricing; other sources become computed, even a rejected report. Where no price is found, a
  // figure already present, such as 5.0, is cleared and not carried on.
  const Case cases[] = {
      {"a reported figure is kept", ProviderId::OpenAI, "gpt-5.4-mini", "gpt-5.4-mini", 0.123,
       CostSource::ProviderReported, 0.123, CostSource::ProviderReported},
      {"reported without a figure is priced", ProviderId::OpenAI, "gpt-5.4-mini", "gpt-5.4-mini",
       std::nullopt, CostSource::ProviderReported, 0.75, CostSource::Computed},
      {"estimated stays estimated", ProviderId::OpenAI, "gpt-5.4-mini", "gpt-5.4-mini", std::nullopt,
       CostSource::Estimated, 0.75, CostSource::Estimated},
      {"an old computed figure is recomputed", ProviderId::OpenAI, "gpt-5.4-mini", "gpt-5.4-mini", 99.0,
       CostSource::Computed, 0.75, CostSource::Computed},
      {"the requested model when the reported has no price", ProviderId::OpenAI, "gpt-9-unknown",
       "gpt-5.4-mini", std::nullopt, CostSource::Unknown, 0.75, CostSource::Computed},
      {"the reported model first", ProviderId::Gemini, "gemini-2.5-flash-lite-001", "gemini-3-flash-preview",
       std::nullopt, CostSource::Unknown, 0.10, CostSource::Computed},
      {"no price for either", ProviderId::Anthropic, "gpt-5.4-mini", "gpt-5.4-mini", 5.0,
       CostSource::Computed, std::nullopt, CostSource::Unknown},
      {"ollama is free whatever the model", ProviderId::Ollama, "gpt-5.4-mini", "llama3", std::nullopt,
       CostSource::Unknown, 0.0, CostSource::Free},
      {"ollama is free even when reported", ProviderId::Ollama, "m", "m", std::nullopt,
       CostSource::ProviderReported, 0.0, CostSource::Free},
      // A reported figure that no budget can compare against is replaced by the table's.
      {"a NaN report", ProviderId::OpenAI, "gpt-5.4-mini", "gpt-5.4-mini",
       std::numeric_limits<double>::quiet_NaN(), CostSource::ProviderReported, 0.75, CostSource::Computed},
      {"an infinite report", ProviderId::OpenAI, "gpt-5.4-mini", "gpt-5.4-mini",
       std::numeric_limits<double>::infinity(), CostSource::ProviderReported, 0.75, CostSource::Computed},
      {"a negative report", ProviderId::OpenAI, "gpt-5.4-mini", "gpt-5.4-mini", -1.0,
       CostSource::ProviderReported, 0.75, CostSource::Computed},
      {"an unpriceable bad report", ProviderId::OpenAI, "nope", "nope", -1.0, CostSource::ProviderReported,
       std::nullopt, CostSource::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NormalizedUsage in = usage;
    in.cost_usd = c.cost_in;
    in.cost_source = c.source_in;
    NormalizedUsage out = pricing::compute_cost(table, c.provider, c.actual, c.requested, in, kNoon);
    EXPECT_EQ(out.cost_source, c.source);
    // Both must be present or both absent; the ASSERT guards the dereference below.
    ASSERT_EQ(out.cost_usd.has_value(), c.cost.has_value());
    if (c.cost) {
      EXPECT_DOUBLE_EQ(*out.cost_usd, *c.cost);
    }
    EXPECT_EQ(out.input_tokens, usage.input_tokens);
  }
}

TEST(ComputeCost, ImageAndRequestChargesFromTheCatalogue) {
  pricing::PriceTable table = pricing::load_static_prices();
  // The catalogue states USD per single token as strings, while the rates here are per million:
  // "0.000001" becomes 1. The image and request charges are per unit and are not scaled.
  auto pricing_value =
      json::parse(R"({"prompt":"0.000001","completion":"0.000002","image":"0.002","request":"0.001",
                                       "input_cache_read":"0.0000001","input_cache_write":"0.0000015"})");
  ASSERT_TRUE(pricing_value);
  pricing::set_openrouter_catalog(
      table,
      OpenRouterCache{.fetched_at = kNoon, .models = {ModelInfo{.id = "v/m", .pricing = *pricing_value}}});

  // No tokens, so only the charges count: 3 × 0.002 + 0.001 = 0.007. The request charge is added
  // once per call, not once per image.
  NormalizedUsage images{.image_count = 3};
  NormalizedUsage priced = pricing::compute_cost(table, ProviderId::OpenRouter, "v/m", "v/m", images, kNoon);
  ASSERT_TRUE(priced.cost_usd);
  EXPECT_DOUBLE_EQ(*priced.cost_usd, 0.007);

  // Every kind of token at its rate: (1000×1 + 2000×0.1 + 3000×1.5 + 4000×2 + 5000×2) / 1e6 + 0.001.
  NormalizedUsage all{.input_tokens = 1000,
                      .cached_input_tokens = 2000,
                      .cache_write_5m_tokens = 3000,
                      .cache_write_1h_tokens = 4000,
                      .output_tokens = 5000,
                      .reasoning_tokens = 4000};
  // The sum is 23,700 / 1e6 = 0.0237 plus the request charge. The 4,000 reasoning tokens add
  // nothing, because call_cost does not read that count. The one-hour write rate of 2 is twice the
  // input rate.
  priced = pricing::compute_cost(table, ProviderId::OpenRouter, "v/m", "v/m", all, kNoon);
  ASSERT_TRUE(priced.cost_usd);
  EXPECT_NEAR(*priced.cost_usd, 0.0237 + 0.001, 1e-15);
}

TEST(ComputeCost, AFigureTooLargeForADoubleLeavesTheCostUnknown) {
  pricing::PriceTable table = pricing::load_static_prices();
  // Finite rates whose product with a large token count is not.
  table.static_table.models["openai:huge"] = ModelPrice{.in = 1e300, .out = 1e300};
  // About 1.8e19 tokens × 1e300 exceeds the largest double, about 1.8e308, and becomes infinity,
  // which the division by a million leaves infinite; is_cost then rejects it. The other input
  // counts must stay 0 here, since prompt_size adds in 64 bits and would wrap around.
  NormalizedUsage priced =
      pricing::compute_cost(table, ProviderId::OpenAI, "huge", "huge",
                            tokens(std::numeric_limits<std::uint64_t>::max(), 0, 1), kNoon);
  EXPECT_EQ(priced.cost_usd, std::nullopt);
  EXPECT_EQ(priced.cost_source, CostSource::Unknown);
}

TEST(PromptSize, CountsEveryKindOfInput) {
  // Each count fills its own decimal digit, so a kind left out or counted twice shows in the sum,
  // and output or reasoning tokens would push it past 4321.
  EXPECT_EQ(pricing::prompt_size(NormalizedUsage{.input_tokens = 1,
                                                 .cached_input_tokens = 20,
                                                 .cache_write_5m_tokens = 300,
                                                 .cache_write_1h_tokens = 4000,
                                                 .output_tokens = 50000,
                                                 .reasoning_tokens = 600000}),
            4321u);
}

// The projection before a call: the prompt and the output estimate at the rates of the price for that
// prompt size, plus the charge per call; nothing for a free provider or an unknown model.
TEST(ProjectedCost, PricesThePromptAndTheOutputEstimate) {
  pricing::PriceTable table = pricing::load_static_prices();
  // The Ollama entry below has a price on purpose: its projection must still be 0, because the
  // provider is checked before the table.
  table.static_table.models["openai:m"] = ModelPrice{.in = 2.0, .out = 8.0, .per_request = 0.001};
  table.static_table.models["ollama:llama"] = ModelPrice{.in = 5.0, .out = 5.0};
  struct Case {
    const char* what;
    ProviderId provider;
    std::string_view model;
    std::uint64_t prompt;
    std::uint64_t output;
    double cost;
  };
  // Only the prompt selects the tier. In the second row prompt and output together pass 100,000,
  // yet the base rates hold; one prompt token more gives (100,000 × 0.50 + 1,000 × 2.50) / 1e6 =
  // 0.0525.
  const Case cases[] = {
      {"the rates and the per-call charge", ProviderId::OpenAI, "m", 1000, 500,
       (2000.0 + 4000.0) / 1e6 + 0.001},
      {"below the built-in tier", ProviderId::Anthropic, "claude-haiku-5-5", 99'999, 1'000,
       (99'999 * 0.1 + 1'000 * 0.5) / 1e6},
      // From 100,000 prompt tokens on: in 0.50, out 2.50.
      {"at the built-in tier", ProviderId::Anthropic, "claude-haiku-5-5", 100'000, 1'000, 0.0525},
      {"a model without a price", ProviderId::OpenAI, "no-such-model", 1000, 500, 0.0},
      {"a free provider, priced or not", ProviderId::Ollama, "llama", 1000, 500, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A projection of 0 can mean a free call or a model without a price; blended_price tells the
    // two apart.
    EXPECT_DOUBLE_EQ(pricing::projected_cost(table, c.provider, c.model, c.prompt, c.output, kNoon), c.cost);
  }
}

TEST(BlendedPrice, WeighsInputThreeToOneAndKnowsTheFreeModels) {
  pricing::PriceTable table = pricing::load_static_prices();
  table.static_table.models["openai:free"] = ModelPrice{.in = 0.0, .out = 0.0};
  table.static_table.models["ollama:priced"] = ModelPrice{.in = 1.0, .out = 1.0};
  // With a minimum of 0 this tier applies to any prompt, so counting it would give a blended price
  // of 10; the base rates give (3 × 1 + 5) / 4 = 2.
  table.static_table.models["openai:tiered"] = ModelPrice{
      .in = 1.0, .out = 5.0, .tiers = {PriceTier{.min_prompt_tokens = 0, .in = 10.0, .out = 10.0}}};
  struct Case {
    const char* what;
    ProviderId provider;
    std::string_view model;
    std::optional<double> blended;
    bool free;
  };
  const Case cases[] = {
      // (3 × 0.75 + 4.50) / 4, the base rates; tiers do not count.
      {"a built-in model", ProviderId::OpenAI, "gpt-5.4-mini", 1.6875, false},
      {"a tier left aside", ProviderId::OpenAI, "tiered", 2.0, false},
      {"a price of nothing", ProviderId::OpenAI, "free", 0.0, true},
      {"no price", ProviderId::OpenAI, "no-such-model", std::nullopt, false},
      {"a free provider without a price", ProviderId::Ollama, "llama3", 0.0, true},
      {"a free provider with one", ProviderId::Ollama, "priced", 0.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Compares optionals: equal when both are empty or both hold the same value. The expected
    // figures are exact in binary, so no tolerance is needed.
    EXPECT_EQ(pricing::blended_price(table, c.provider, c.model), c.blended);
    // An empty optional does not equal 0.0, which is what keeps a model without a price from
    // passing as free.
    EXPECT_EQ(pricing::is_free_model(table, c.provider, c.model), c.free);
  }
  EXPECT_TRUE(pricing::is_free_provider(ProviderId::Ollama));
  // The paid providers are listed by hand, so a new ProviderId is checked here only once it is
  // added.
  for (ProviderId paid :
       {ProviderId::OpenRouter, ProviderId::OpenAI, ProviderId::Anthropic, ProviderId::Gemini})
    EXPECT_FALSE(pricing::is_free_provider(paid));
}

}  // namespace
