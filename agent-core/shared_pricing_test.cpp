/*
 * Checks the views against the built-in prices and the default budgets, with a fake usage store
 * and a fixed noon, so that no result depends on the clock. The tests take a view, ask it for
 * rates, costs or budget states, and in one case change the shared value afterwards to show that
 * the view keeps its own copy.
 */
#include "agent-core/shared_pricing.h"

#include <chrono>

#include <gtest/gtest.h>

#include "agent-core/budget_checks.h"
#include "testing/agent_fakes.h"

namespace tolvar::agent_core {
namespace {

using records::BudgetLevel;
using records::BudgetScope;
using records::ProviderId;

class SharedPricingTest : public ::testing::Test {
 protected:
  SharedPricingTest() {
    // Runs after `shared` is built, and still takes effect there, because it holds the same
    // guarded objects and not copies of them.
    prices->value = pricing::load_static_prices();
    budgets->value.budgets.assign(records::DEFAULT_BUDGETS.begin(), records::DEFAULT_BUDGETS.end());
  }

  std::shared_ptr<RwGuarded<pricing::PriceTable>> prices = std::make_shared<RwGuarded<pricing::PriceTable>>();
  std::shared_ptr<RwGuarded<usage::BudgetContext>> budgets =
      std::make_shared<RwGuarded<usage::BudgetContext>>();
  // Must stay below the two pointers it is built from, since members are initialised in the order
  // of their declaration.
  SharedPricing shared{prices, budgets};
  testing::FakeUsageStore store;
  base::time::UtcInstant noon =
      std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(12);
};

// The built-in model with a tier from 100,000 prompt tokens (in 0.10 → 0.50, out 0.50 → 2.50).
TEST_F(SharedPricingTest, RatesFollowThePricesTiers) {
  auto table = shared.prices();
  // One token below the limit still has the lower rates; exactly 100,000 has the higher ones, for
  // input and output alike.
  EXPECT_EQ(table->call_rates(ProviderId::Anthropic, "claude-haiku-5-5", 99'999, noon),
            (CallRates{.input = 0.1, .output = 0.5}));
  EXPECT_EQ(table->call_rates(ProviderId::Anthropic, "claude-haiku-5-5", 100'000, noon),
            (CallRates{.input = 0.5, .output = 2.5}));
  // Rates are per million tokens: 100,000 x 0.50 gives 0.05 and 1,000 x 2.50 gives 0.0025,
  // together 0.0525.
  EXPECT_DOUBLE_EQ(projected_cost(*table, ProviderId::Anthropic, "claude-haiku-5-5", 100'000, 1'000, noon),
                   0.0525);
  EXPECT_EQ(table->call_rates(ProviderId::OpenAI, "no-such-model", 10, noon), std::nullopt);
}

TEST_F(SharedPricingTest, FactsAndCostsComeFromTheTable) {
  auto table = shared.prices();
  EXPECT_EQ(table->price_facts(ProviderId::OpenAI, "gpt-5.4-mini"),
            (PriceFacts{
                .input = 0.75, .output = 4.5, .caps = {.tools = true, .vision = true, .context = 400'000}}));
  records::NormalizedUsage usage{
      .input_tokens = 50'000, .cached_input_tokens = 40'000, .output_tokens = 1'000};
  records::NormalizedUsage priced =
      table->compute_cost(ProviderId::Anthropic, "claude-haiku-5-5", "x", usage, noon);
  ASSERT_TRUE(priced.cost_usd.has_value());
  // Input is 50,000 x 0.10 per million = 0.005 and output 1,000 x 0.50 = 0.0005. The other 0.0004
  // is for the 40,000 cached tokens, which are counted apart from the input.
  EXPECT_DOUBLE_EQ(*priced.cost_usd, 0.0059);
  EXPECT_EQ(priced.cost_source, records::CostSource::Computed);
  EXPECT_EQ(table->compute_cost(ProviderId::Ollama, "llama", "llama", usage, noon).cost_source,
            records::CostSource::Free);
}

TEST_F(SharedPricingTest, BudgetChecksUseTheCallsContext) {
  CallRecord call{.session_id = "s", .run_id = "r", .at = noon, .utc_offset = 3600};
  auto view = shared.budget_context();
  budgets->value.budgets.clear();  // a later change does not reach a view already taken

  auto statuses = view->check_budgets(store, call, ProviderId::OpenAI, 0.01);
  ASSERT_TRUE(statuses.has_value());
  // All three default budgets are still there, although the shared list was emptied before the
  // check.
  ASSERT_EQ(statuses->size(), 3u);
  EXPECT_EQ((*statuses)[0].scope, BudgetScope::Run);
  EXPECT_DOUBLE_EQ((*statuses)[0].soft_usd, 1.6);
  EXPECT_EQ((*statuses)[2].scope, BudgetScope::Month);
  EXPECT_EQ((*statuses)[2].level, BudgetLevel::Ok);

  store.fail_queries("disk I/O error");
  EXPECT_EQ(view->check_budgets(store, call, ProviderId::OpenAI, 0.01).error(),
            "usage store: disk I/O error");
  // A new view sees the emptied list. With no budget to check, the result is an empty list and not
  // an error, even though the store still fails.
  EXPECT_TRUE(shared.budget_context()->check_budgets(store, call, ProviderId::OpenAI, 0.01)->empty());
}

TEST_F(SharedPricingTest, OutputEstimateIsCapped) {
  // With nothing recorded in the store the estimate is 800, and the cap only lowers it: 4096
  // leaves 800, 500 gives 500.
  EXPECT_EQ(shared.estimate_output_tokens(store, 4096), 800u);
  EXPECT_EQ(shared.estimate_output_tokens(store, 500), 500u);
}

}  // namespace
}  // namespace tolvar::agent_core
