/*
 * Pins down the figures a model turn hands to the fallback engine and the text it shows when a
 * budget stops it. Most tests run a table of cases or a few direct calls on plain values; the
 * probe tests combine a price table, one budget and a spent amount, and compare both flags of the
 * answer. The selection needs and the usage context come from the model turn's code and are
 * checked here because they feed the same selection and budget reads. No test here needs a store
 * or a clock.
 */
#include "agent-core/budget_checks.h"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "agent-core/model_turn.h"
#include "pricing/price_table.h"
#include "usage/budget_check.h"

namespace tolvar::agent_core {
namespace {

using records::BudgetLevel;
using records::BudgetScope;
using records::BudgetStatus;
using records::ProviderId;
using records::SoftAction;

// Run is past its soft amount and its 2.04123 is printed as 2.0412. Day is skipped because 3.99 is
// below 4.0. Month sits exactly on its soft amount and is listed, and so is ProviderLimit, where 0
// reaches a soft amount of 0. The lines keep the order of the input.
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
  // The two flags are independent: a hard level with a warn-only action leaves soft_reached false
  // while within_hard is false too. The case with an Ok status in front shows that one status is
  // enough to decide, wherever it stands in the list.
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
    // Names the case in a failure message, since all cases share the one expectation below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probe_result(c.statuses), c.expected);
  }
}

// A small real table: two catalogue models, one of them free.
pricing::PriceTable oracle_prices() {
  pricing::PriceTable table;
  table.openrouter["paid"] = records::ModelPrice{.in = 1.0, .out = 5.0, .context = 8000, .tools = true};
  // Both rates are zero and nothing else is stated, so this model is free by its price and not by
  // its name.
  table.openrouter["free"] = records::ModelPrice{.in = 0.0, .out = 0.0};
  return table;
}

TEST(PriceOracle, AnswersFromThePriceRecord) {
  const pricing::PriceTable prices = oracle_prices();
  PriceOracle oracle(prices);

  EXPECT_EQ(oracle.model_caps({ProviderId::OpenRouter, "paid"}),
            (records::ModelCaps{.tools = true, .context = 8000}));
  // A model missing from the table gives default capabilities, and below it has no blended price
  // and is not free. An unknown price is thus kept apart from a price of zero.
  EXPECT_EQ(oracle.model_caps({ProviderId::OpenRouter, "none"}), records::ModelCaps{});
  EXPECT_EQ(oracle.blended_price({ProviderId::OpenRouter, "paid"}), 2.0);  // (3 × 1 + 5) / 4
  EXPECT_EQ(oracle.blended_price({ProviderId::OpenRouter, "none"}), std::nullopt);
  // The table holds no Ollama entry, yet the price is 0 and the model counts as free: for this
  // provider the answer does not depend on a record.
  EXPECT_EQ(oracle.blended_price({ProviderId::Ollama, "anything"}), 0.0);
  EXPECT_TRUE(oracle.is_free_model({ProviderId::OpenRouter, "free"}));
  EXPECT_TRUE(oracle.is_free_model({ProviderId::Ollama, "anything"}));
  EXPECT_FALSE(oracle.is_free_model({ProviderId::OpenRouter, "paid"}));
  EXPECT_FALSE(oracle.is_free_model({ProviderId::OpenRouter, "none"}));
}

TEST(SelectionNeeds, ScalesThePromptEstimateAndCutsTheFraction) {
  // 1000 × 1.15 rounds to exactly 1150 in doubles, while the 100 of the next line lands just under
  // 115 and is cut to 114. The largest input would overflow after scaling and is held at the
  // maximum instead.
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

// The probe weighs each entry's projected cost against spending read before: with a call of 1000
// prompt and 500 output tokens at 2.0 in and 8.0 out, a projection of 0.006 USD.
TEST(TurnBudgetProbe, WeighsTheEntrysProjectedCostAgainstTheSpendingReadBefore) {
  pricing::PriceTable prices;
  // The key joins provider and model, matching the entry probed below. Rates are per million
  // tokens: 1000 × 2.0 / 1,000,000 + 500 × 8.0 / 1,000,000 = 0.002 + 0.004 = 0.006.
  prices.static_table.models["openai:m"] = records::ModelPrice{.in = 2.0, .out = 8.0};
  struct Case {
    const char* what;
    records::Budget budget;
    double spent;
    fallback::BudgetProbeResult expected;
  };
  // The first case sets soft_pct to 100 because 0.006 is already about 98 percent of 0.0061, so a
  // lower share could put the projection at the soft level. The other cases keep the default
  // share, so their expected flags depend on it.
  const Case cases[] = {
      {"within a message budget above the projection",
       {.scope = BudgetScope::Message,
        .hard_usd = 0.0061,
        .soft_pct = 100,
        .action_on_soft = SoftAction::Downgrade},
       0.0,
       {.soft_reached = false, .within_hard = true}},
      {"a message budget at the projection is reached",
       {.scope = BudgetScope::Message, .hard_usd = 0.006, .action_on_soft = SoftAction::Downgrade},
       0.0,
       {.soft_reached = true, .within_hard = false}},
      {"spending at the soft level asks for a cheaper entry",
       {.scope = BudgetScope::Run, .hard_usd = 1.0, .action_on_soft = SoftAction::Downgrade},
       0.8,
       {.soft_reached = true, .within_hard = true}},
      {"a warning only asks for nothing",
       {.scope = BudgetScope::Run, .hard_usd = 1.0, .action_on_soft = SoftAction::Warn},
       0.8,
       {.soft_reached = false, .within_hard = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const usage::BudgetContext budgets{.budgets = {c.budget}};
    // Declared as an optional, the type the probe's input refers to. A plain BudgetSpending would
    // be converted to a temporary that is gone when the statement ends, while the probe still
    // refers to it. Prices and budgets are named locals for the same reason.
    const std::optional<usage::BudgetSpending> spending = usage::BudgetSpending{.spent = {c.spent}};
    TurnBudgetProbe probe({.prices = prices,
                           .budgets = budgets,
                           .spending = spending,
                           .prompt_tokens = 1000,
                           .output_tokens = 500,
                           .at = {}});
    EXPECT_EQ(probe.probe({ProviderId::OpenAI, "m"}), c.expected);
  }
}

// Without spending (the store failed) the probe asks for nothing.
TEST(TurnBudgetProbe, WithoutSpendingAsksForNothing) {
  const pricing::PriceTable prices;
  // The hard limit is 0, yet the expected answer is within every hard limit: without spending the
  // probe returns before it projects a cost or looks at the budgets. The empty price table is not
  // read either.
  const usage::BudgetContext budgets{.budgets = {{.scope = BudgetScope::Message, .hard_usd = 0.0}}};
  const std::optional<usage::BudgetSpending> spending;
  TurnBudgetProbe probe({.prices = prices,
                         .budgets = budgets,
                         .spending = spending,
                         .prompt_tokens = 1000,
                         .output_tokens = 500});
  EXPECT_EQ(probe.probe({ProviderId::OpenAI, "m"}),
            (fallback::BudgetProbeResult{.soft_reached = false, .within_hard = true}));
}

TEST(UsageContext, TheCallRecordsIdsInstantAndOffset) {
  // A fixed instant built from a calendar day, so the expected context can be written out in full.
  // The offset of 3600 seconds must come out as one hour.
  const base::time::UtcInstant noon =
      std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(12);
  EXPECT_EQ(usage_context(CallRecord{.session_id = "s", .run_id = "r", .at = noon, .utc_offset = 3600}),
            (usage::UsageContext{
                .session_id = "s", .run_id = "r", .now = noon, .local_offset = std::chrono::hours(1)}));
}

}  // namespace
}  // namespace tolvar::agent_core
