// The spending of budgets and the summaries read the store's running totals; these must be exactly
// the sums over each window that the plain totals statement gives, as the clock passes local
// midnights and a month's end, as the time zone changes, and as reconciled costs change rows.

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/instants.h"
#include "testing/plain_usage_totals.h"
#include "testing/usage_rows.h"
#include "usage/budget_check.h"
#include "usage/reporting_period.h"
#include "usage/summary.h"

namespace usage = tolvar::usage;
using tolvar::base::time::UtcInstant;
using tolvar::records::Budget;
using tolvar::records::BudgetScope;
using tolvar::records::CostSource;
using tolvar::records::NormalizedUsage;
using tolvar::records::ProviderId;
using tolvar::records::UsageTotals;
using tolvar::storage::UsageEvent;
using tolvar::storage::UsageFilter;
using tolvar::testing::at;
using tolvar::testing::plain_usage_totals;
using namespace std::chrono_literals;

namespace {

class RunningTotals : public tolvar::testing::UsageStoreTest {
 protected:
  UsageTotals plain(const UsageFilter& filter) {
    auto totals = plain_usage_totals(database_path(), filter);
    EXPECT_TRUE(totals) << totals.error();
    return totals.value_or(UsageTotals{});
  }
};

TEST_F(RunningTotals, SpendingEqualsThePlainSumsAcrossMidnightsMonthEndAndZoneChanges) {
  // A clock that moves in uneven steps from the evening of 30 March to the morning of 2 April (UTC)
  // while the user's zone goes from Central European time to its summer time, to New York, to
  // Kathmandu (+05:45) and back to UTC. Between the checks, calls are recorded at the clock's time on
  // several providers, and now and then a reconciled cost rewrites an earlier call.
  const std::vector<Budget> budgets = {
      {.scope = BudgetScope::Run, .hard_usd = 100},
      {.scope = BudgetScope::Session, .hard_usd = 100},
      {.scope = BudgetScope::Day, .hard_usd = 100},
      {.scope = BudgetScope::Month, .hard_usd = 100},
      {.scope = BudgetScope::Day, .provider = ProviderId::OpenAI, .hard_usd = 100},
      {.scope = BudgetScope::Month, .provider = ProviderId::Anthropic, .hard_usd = 100},
  };
  const usage::BudgetContext context{.budgets = budgets};
  struct Zone {
    UtcInstant from;
    std::chrono::seconds offset;
  };
  const Zone zones[] = {
      {at("2026-03-30T00:00:00Z"), 1h},  {at("2026-03-30T23:10:00Z"), 2h},
      {at("2026-03-31T14:00:00Z"), -5h}, {at("2026-04-01T02:00:00Z"), 5h + 45min},
      {at("2026-04-01T19:00:00Z"), 0s},
  };
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> cost(0.0, 0.02);
  const ProviderId providers[] = {ProviderId::OpenAI, ProviderId::Anthropic, ProviderId::OpenRouter};
  int recorded = 0;
  int checks = 0;
  for (UtcInstant now = at("2026-03-30T20:00:00Z"); now < at("2026-04-02T04:00:00Z");
       now += std::chrono::minutes(7 + random() % 30)) {
    std::chrono::seconds offset{};
    for (const Zone& zone : zones)
      if (now >= zone.from) offset = zone.offset;
    const std::string run = fmt::format("run-{}", recorded / 25);
    for (int k = 0; k < 1 + static_cast<int>(random() % 3); ++k) {
      UsageEvent event{.id = fmt::format("u{}", recorded++),
                       .ts = now + std::chrono::milliseconds(k),
                       .session_id = recorded % 4 == 0 ? "session-2" : "session-1",
                       .run_id = run,
                       .provider = providers[random() % 3],
                       .model_requested = "m",
                       .model_actual = "m",
                       .usage = NormalizedUsage{.input_tokens = random() % 5000,
                                                .output_tokens = random() % 500,
                                                .cost_usd = cost(random),
                                                .cost_source = CostSource::Computed}};
      ASSERT_TRUE(store->insert_usage_event(event));
    }
    if (random() % 6 == 0) {
      const std::string earlier = fmt::format("u{}", random() % recorded);
      ASSERT_TRUE(store->update_usage_event(
          earlier,
          NormalizedUsage{
              .input_tokens = 9, .cost_usd = cost(random), .cost_source = CostSource::ProviderReported}));
    }

    const usage::UsageContext at_now{
        .session_id = "session-1", .run_id = run, .now = now, .local_offset = offset};
    SCOPED_TRACE(fmt::format("check {} at {}s past 2026-03-30T20:00Z, offset {}s", checks++,
                             (now - at("2026-03-30T20:00:00Z")) / 1s, offset.count()));
    auto spending = usage::read_budget_spending(context, *store, at_now);
    ASSERT_TRUE(spending) << spending.error().text();
    for (std::size_t b = 0; b < budgets.size(); ++b) {
      SCOPED_TRACE(b);
      auto window = usage::budget_window(budgets[b].scope, at_now, budgets[b].provider);
      ASSERT_TRUE(window);
      EXPECT_EQ(spending->spent[b], plain(*window).cost_usd);
    }
    auto summary = usage::summarize_usage(budgets, *store, at_now, std::nullopt);
    ASSERT_TRUE(summary) << summary.error().text();
    EXPECT_EQ(summary->session.totals, plain({.session_id = "session-1"}));
    EXPECT_EQ(summary->day.totals,
              plain({.since = usage::local_period_start(usage::LocalPeriod::Day, at_now)}));
    EXPECT_EQ(summary->month.totals,
              plain({.since = usage::local_period_start(usage::LocalPeriod::Month, at_now)}));
  }
  EXPECT_GT(checks, 100);
  // Most checks were answered from kept windows: the ones of the last zone are still there.
  EXPECT_NE(raw->value("SELECT COUNT(*) FROM usage_windows WHERE calls > 0"), "0");
}

}  // namespace
