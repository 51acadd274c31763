/*
 * Runs summarize_usage against a SQLite-backed store with a fixed clock and offset, so no result
 * depends on the machine's time or zone. The fixture's record_month places calls just inside and
 * just outside the windows of kSummerTimeContext; the tests that check sums call it before asking
 * for a summary. The tests of limits record nothing, because limits come from the budget list
 * alone. The last test breaks the table first, so that the queries themselves fail.
 */
#include "usage/summary.h"

#include <chrono>
#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/usage_rows.h"

namespace usage = tolvar::usage;
using tolvar::records::Budget;
using tolvar::records::BudgetScope;
using tolvar::records::CostSource;
using tolvar::records::DEFAULT_BUDGETS;
using tolvar::records::ProviderId;
using tolvar::records::ScopeUsage;
using tolvar::records::UsageSummary;
using tolvar::records::UsageTotals;
using tolvar::testing::at;
using tolvar::testing::Row;

namespace {

const std::vector<Budget> kDefaultBudgets(DEFAULT_BUDGETS.begin(), DEFAULT_BUDGETS.end());

// Noon in Central Europe on the day summer time began (+02:00 since 01:00Z): the day is counted from
// 2026-03-28T22:00Z, an hour before the true local midnight, and the month from 2026-02-28T22:00Z.
const usage::UsageContext kSummerTimeContext{.session_id = "session-1",
                                             .run_id = "run-1",
                                             .now = at("2026-03-29T10:00:00Z"),
                                             .local_offset = std::chrono::hours(2)};

class SummarizeUsage : public tolvar::testing::UsageStoreTest {
 protected:
  // Rows that name no session or run count towards session-1 and run-1, the ones in
  // kSummerTimeContext; the sums expected below rely on that. The costs are distinct powers of
  // two, so a wrong total shows which row was wrongly counted or missed, and the sums are exact in
  // binary.
  void record_month() {
    record(Row{.ts = "2026-03-29T09:00:00Z",
               .cost_usd = 0.25,
               .message_id = "msg-1",
               .output_tokens = 50,
               .input_tokens = 100});
    // A second call for the same message, on another provider, whose cost is not known.
    record(Row{.ts = "2026-03-29T09:01:00Z",
               .cost_usd = std::nullopt,
               .provider = ProviderId::Anthropic,
               .message_id = "msg-1",
               .output_tokens = 7,
               .cost_source = CostSource::Unknown});
    // Before the true local midnight, but inside the day as it is counted now.
    record(Row{.ts = "2026-03-28T22:30:00Z",
               .cost_usd = 0.5,
               .provider = ProviderId::OpenRouter,
               .message_id = "msg-0",
               .cost_source = CostSource::ProviderReported});
    // One second before the counted day begins, and in another run: this row belongs to the
    // session and the month, but not to the day or run-1.
    record(Row{.ts = "2026-03-28T21:59:59Z", .cost_usd = 1.0, .run_id = "run-0"});
    // Another session's call, so of the scopes asked for only the month includes it.
    record(Row{.ts = "2026-03-01T00:00:00Z", .cost_usd = 2.0, .session_id = "session-2", .run_id = "run-2"});
    // One second before the counted month begins at 22:00:00Z, so this cost of 4.0 must not appear
    // in any scope.
    record(Row{.ts = "2026-02-28T21:59:59Z", .cost_usd = 4.0, .session_id = "session-2", .run_id = "run-2"});
  }
};

TEST_F(SummarizeUsage, EveryScopeCountsItsOwnCalls) {
  record_month();
  auto summary = usage::summarize_usage(kDefaultBudgets, *store, kSummerTimeContext, "msg-1");
  ASSERT_TRUE(summary) << summary.error().text();
  ASSERT_TRUE(summary->message);
  // Both providers' calls are summed: 50 + 7 output tokens. The call without a known cost adds
  // nothing to cost_usd but still counts in calls and in unknown_cost_calls.
  EXPECT_EQ(summary->message->totals, (UsageTotals{.calls = 2,
                                                   .input_tokens = 100,
                                                   .output_tokens = 57,
                                                   .cost_usd = 0.25,
                                                   .has_estimates = true,
                                                   .unknown_cost_calls = 1}));
  ASSERT_TRUE(summary->run);
  // The msg-0 call joins the two of msg-1, giving 0.25 + 0.5; its tokens are zero, so the token
  // sums stay those of the message.
  EXPECT_EQ(summary->run->totals, (UsageTotals{.calls = 3,
                                               .input_tokens = 100,
                                               .output_tokens = 57,
                                               .cost_usd = 0.75,
                                               .has_estimates = true,
                                               .unknown_cost_calls = 1}));
  // The three calls of run-1 plus the one of run-0: 0.25 + 0.5 + 1.0 = 1.75.
  EXPECT_EQ(summary->session.totals.calls, 4u);
  EXPECT_DOUBLE_EQ(summary->session.totals.cost_usd, 1.75);
  // The call at 22:30Z is in, the one at 21:59:59Z is out. With a day counted from the true
  // midnight, 23:00Z, there would be only two calls.
  EXPECT_EQ(summary->day.totals.calls, 3u);
  EXPECT_DOUBLE_EQ(summary->day.totals.cost_usd, 0.75);
  // Everything but the February row of 4.0: 0.25 + 0.5 + 1.0 + 2.0 = 3.75.
  EXPECT_EQ(summary->month.totals.calls, 5u);
  EXPECT_DOUBLE_EQ(summary->month.totals.cost_usd, 3.75);
}

TEST_F(SummarizeUsage, DefaultBudgetsGiveTheirLimits) {
  auto summary = usage::summarize_usage(kDefaultBudgets, *store, kSummerTimeContext, "msg-1");
  ASSERT_TRUE(summary);
  ASSERT_TRUE(summary->message && summary->run);
  // An absent scope yields -1 for both limits, so it cannot pass for a scope that is present but
  // has no limits.
  auto limits = [](const std::optional<ScopeUsage>& scope) {
    return scope ? std::pair(scope->hard_usd, scope->soft_usd)
                 : std::pair(std::optional(-1.0), std::optional(-1.0));
  };
  const std::pair<std::optional<double>, std::optional<double>> none;
  EXPECT_EQ(limits(summary->message), none);  // the message budget is disabled
  // The soft limits here are 80 percent of the hard ones: 1.6 of 2, 4 of 5 and 40 of 50.
  EXPECT_EQ(limits(summary->run), std::pair(std::optional(2.0), std::optional(1.6)));
  EXPECT_EQ(limits(summary->session), none);  // so is the session budget
  EXPECT_EQ(limits(summary->day), std::pair(std::optional(5.0), std::optional(4.0)));
  EXPECT_EQ(limits(summary->month), std::pair(std::optional(50.0), std::optional(40.0)));
  EXPECT_EQ(summary->message->scope, BudgetScope::Message);
  EXPECT_EQ(summary->run->scope, BudgetScope::Run);
  EXPECT_EQ(summary->session.scope, BudgetScope::Session);
  EXPECT_EQ(summary->day.scope, BudgetScope::Day);
  EXPECT_EQ(summary->month.scope, BudgetScope::Month);
}

TEST_F(SummarizeUsage, WithoutMessageAndRunOnlyThePeriods) {
  record_month();
  usage::UsageContext no_run = kSummerTimeContext;
  no_run.run_id.clear();
  auto summary = usage::summarize_usage(kDefaultBudgets, *store, no_run, std::nullopt);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->message, std::nullopt);
  EXPECT_EQ(summary->run, std::nullopt);
  // Clearing the run id does not narrow the session, which is filtered by session id alone and
  // still has its four calls.
  EXPECT_EQ(summary->session.totals.calls, 4u);
  EXPECT_EQ(summary->month.totals.calls, 5u);
}

TEST_F(SummarizeUsage, LimitsComeFromTheFirstEnabledBudgetForEveryProvider) {
  Budget disabled{.scope = BudgetScope::Day, .provider = std::nullopt, .hard_usd = 1, .enabled = false};
  Budget openai_only{.scope = BudgetScope::Day, .provider = ProviderId::OpenAI, .hard_usd = 2};
  Budget every_provider{.scope = BudgetScope::Day, .provider = std::nullopt, .hard_usd = 3, .soft_pct = 50};
  Budget second{.scope = BudgetScope::Day, .provider = std::nullopt, .hard_usd = 4};
  Budget session{.scope = BudgetScope::Session, .provider = std::nullopt, .hard_usd = 10, .soft_pct = 90};
  // The order matters: the disabled and the OpenAI budget come first and must be passed over, and
  // every_provider must win over second, which would also qualify.
  const std::vector<Budget> budgets = {disabled, openai_only, every_provider, second, session};
  usage::UsageContext fresh = kSummerTimeContext;
  fresh.session_id = "a session without calls";
  auto summary = usage::summarize_usage(budgets, *store, fresh, std::nullopt);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->day.hard_usd, 3.0);
  EXPECT_EQ(summary->day.soft_usd, 1.5);
  // No calls yet, but the limits are there.
  EXPECT_EQ(
      summary->session,
      (ScopeUsage{.scope = BudgetScope::Session, .totals = UsageTotals{}, .hard_usd = 10, .soft_usd = 9}));
  // The list holds no month budget, so the month keeps its totals but gets no limits.
  EXPECT_EQ(summary->month.hard_usd, std::nullopt);
  EXPECT_EQ(summary->month.soft_usd, std::nullopt);
}

TEST_F(SummarizeUsage, AStoreFailureReturnsOnlyTheError) {
  break_usage_table();
  // With a message id the first query to fail is the message's; without one it is the run's, since
  // the context names a run. Both paths must return the same error.
  for (std::optional<std::string_view> message :
       {std::optional<std::string_view>("msg-1"), std::optional<std::string_view>()}) {
    auto summary = usage::summarize_usage(kDefaultBudgets, *store, kSummerTimeContext, message);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().text(), "usage store: sqlite: no such table: usage_events");
  }
}

}  // namespace
