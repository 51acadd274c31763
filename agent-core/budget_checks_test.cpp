#include "agent-core/budget_checks.h"

#include <gtest/gtest.h>

#include "agent-core/model_turn.h"
#include "testing/agent_fakes.h"

namespace tolvar::agent_core {
namespace {

using records::BudgetLevel;
using records::BudgetScope;
using records::BudgetStatus;
using records::ProviderId;
using records::SoftAction;

TEST(FormatBudgetLimits, ListsTheBudgetsAtOrOverTheirSoftAmount) {
  std::vector<BudgetStatus> statuses = {
      {.scope = BudgetScope::Run, .spent_usd = 2.04123, .soft_usd = 1.6, .hard_usd = 2.0},
      {.scope = BudgetScope::Day, .spent_usd = 3.99, .soft_usd = 4.0, .hard_usd = 5.0},
      {.scope = BudgetScope::Month, .spent_usd = 40.0, .soft_usd = 40.0, .hard_usd = 50.0},
      {.scope = BudgetScope::ProviderLimit,
       .provider = ProviderId::OpenRouter,
       .spent_usd = 0,
       .soft_usd = 0,
       .hard_usd = 0.05},
  };
  EXPECT_EQ(format_budget_limits(statuses),
            (std::vector<std::string>{"Run $2.0412/$2.00", "Month $40.0000/$50.00",
                                      "ProviderLimit $0.0000/$0.05"}));
  EXPECT_TRUE(format_budget_limits({}).empty());
}

TEST(ProbeResult, AsksForADowngradeOnlyWhenTheActionSaysSo) {
  struct Case {
    const char* name;
    std::vector<BudgetStatus> statuses;
    fallback::BudgetProbeResult expected;
  };
  const Case cases[] = {
      {"nothing", {}, {.soft_reached = false, .within_hard = true}},
      {"soft, warn only", {{.level = BudgetLevel::Soft, .action_on_soft = SoftAction::Warn}}, {false, true}},
      {"soft, downgrade",
       {{.level = BudgetLevel::Soft, .action_on_soft = SoftAction::Downgrade}},
       {true, true}},
      {"hard, warn and downgrade",
       {{.level = BudgetLevel::Ok},
        {.level = BudgetLevel::Hard, .action_on_soft = SoftAction::WarnAndDowngrade}},
       {true, false}},
      {"hard, warn only", {{.level = BudgetLevel::Hard, .action_on_soft = SoftAction::Warn}}, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probe_result(c.statuses), c.expected);
  }
}

TEST(ProjectedCost, UsesTheRatesAndThePerCallCharge) {
  testing::FakePricing pricing;
  pricing.set_price(ProviderId::OpenAI, "m", {.input = 2.0, .output = 8.0, .per_request = 0.001});
  pricing.set_price(ProviderId::Ollama, "llama", {.input = 5.0, .output = 5.0});
  auto prices = pricing.prices();
  base::time::UtcInstant at{};
  EXPECT_DOUBLE_EQ(projected_cost(*prices, ProviderId::OpenAI, "m", 1000, 500, at),
                   (2000.0 + 4000.0) / 1e6 + 0.001);
  EXPECT_EQ(projected_cost(*prices, ProviderId::OpenAI, "unknown", 1000, 500, at), 0.0);
  EXPECT_EQ(projected_cost(*prices, ProviderId::Ollama, "llama", 1000, 500, at), 0.0);
}

TEST(PriceOracle, AnswersFromThePriceRecord) {
  testing::FakePricing pricing;
  pricing.set_price(ProviderId::OpenRouter, "paid",
                    {.input = 1.0, .output = 5.0, .caps = {.tools = true, .context = 8000}});
  pricing.set_price(ProviderId::OpenRouter, "free", {.input = 0.0, .output = 0.0});
  auto prices = pricing.prices();
  PriceOracle oracle(*prices);

  EXPECT_EQ(oracle.model_caps({ProviderId::OpenRouter, "paid"}),
            (records::ModelCaps{.tools = true, .context = 8000}));
  EXPECT_EQ(oracle.model_caps({ProviderId::OpenRouter, "none"}), records::ModelCaps{});
  EXPECT_EQ(oracle.blended_price({ProviderId::OpenRouter, "paid"}), 2.0);  // (3 × 1 + 5) / 4
  EXPECT_EQ(oracle.blended_price({ProviderId::OpenRouter, "none"}), std::nullopt);
  EXPECT_EQ(oracle.blended_price({ProviderId::Ollama, "anything"}), 0.0);
  EXPECT_TRUE(oracle.is_free_model({ProviderId::OpenRouter, "free"}));
  EXPECT_TRUE(oracle.is_free_model({ProviderId::Ollama, "anything"}));
  EXPECT_FALSE(oracle.is_free_model({ProviderId::OpenRouter, "paid"}));
  EXPECT_FALSE(oracle.is_free_model({ProviderId::OpenRouter, "none"}));
}

TEST(SelectionNeeds, ScalesThePromptEstimateAndCutsTheFraction) {
  EXPECT_EQ(selection_needs(1000, false, 0).min_ctx, 1150u);
  EXPECT_EQ(selection_needs(100, false, 0).min_ctx, 114u);  // 100 × 1.15 is just below 115 in doubles
  EXPECT_EQ(selection_needs(0, false, 0).min_ctx, 0u);
  EXPECT_EQ(selection_needs(UINT64_MAX, false, 0).min_ctx, UINT64_MAX);
  EXPECT_EQ(selection_needs(10, true, 2),
            (fallback::SelectionNeeds{.min_ctx = 11, .needs_tools = true, .needs_vision = true}));
  // One image is enough to need a model that takes images.
  EXPECT_EQ(selection_needs(10, false, 1),
            (fallback::SelectionNeeds{.min_ctx = 11, .needs_tools = false, .needs_vision = true}));
  EXPECT_FALSE(selection_needs(10, false, 0).needs_vision);
}

}  // namespace
}  // namespace tolvar::agent_core

namespace tolvar::agent_core {
namespace {

TEST(TurnBudgetProbe, ChecksTheEntrysProjectedCost) {
  testing::FakePricing pricing;
  pricing.set_price(ProviderId::OpenAI, "m", {.input = 2.0, .output = 8.0});
  testing::FakeUsageStore store;
  CallRecord call{.session_id = "s", .run_id = "r"};
  bool fail = false;
  pricing.set_budgets([&](const CallRecord& c, ProviderId,
                          double) -> std::expected<std::vector<BudgetStatus>, std::string> {
    EXPECT_EQ(c, call);
    if (fail) return std::unexpected("usage store: locked");
    return std::vector<BudgetStatus>{{.level = BudgetLevel::Soft, .action_on_soft = SoftAction::Downgrade}};
  });
  auto prices = pricing.prices();
  auto budgets = pricing.budget_context();
  TurnBudgetProbe probe(*prices, *budgets, store, call, 1000, 500);

  EXPECT_EQ(probe.probe({ProviderId::OpenAI, "m"}),
            (fallback::BudgetProbeResult{.soft_reached = true, .within_hard = true}));
  fail = true;
  EXPECT_EQ(probe.probe({ProviderId::OpenAI, "m"}),
            (fallback::BudgetProbeResult{.soft_reached = false, .within_hard = true}));
  auto checks = pricing.budget_checks();
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].provider, ProviderId::OpenAI);
  EXPECT_DOUBLE_EQ(checks[0].projected_usd, 0.006);
}

}  // namespace
}  // namespace tolvar::agent_core
