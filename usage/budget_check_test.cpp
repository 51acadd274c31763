/*
 * Exercises the budget checks against a real usage store: each test records rows, builds a budget
 * list and compares the resulting statuses, mostly field by field. The context is fixed, so the
 * windows of day, month, run and session are the same in every test. Most cases go through the
 * full check; one splits the reading from the weighing by breaking the table in between, and the
 * last tests the window filters without a store. Expected amounts are often placed exactly on a
 * boundary, where a changed comparison would show.
 */
#include "usage/budget_check.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/usage_rows.h"

namespace usage = tolvar::usage;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using tolvar::records::Budget;
using tolvar::records::BudgetLevel;
using tolvar::records::BudgetScope;
using tolvar::records::BudgetStatus;
using tolvar::records::DEFAULT_BUDGETS;
using tolvar::records::ProviderId;
using tolvar::records::SoftAction;
using tolvar::storage::UsageFilter;
using tolvar::testing::at;
using tolvar::testing::HasError;
using tolvar::testing::IsOkAndHolds;
using tolvar::testing::Row;

namespace {

// 14:00 local time at +02:00: the local day began at 2026-06-14T22:00Z, the month at 2026-05-31T22:00Z.
const usage::UsageContext kContext{.session_id = "session-1",
                                   .run_id = "run-1",
                                   .now = at("2026-06-15T12:00:00Z"),
                                   .local_offset = std::chrono::hours(2)};

// Leaves the soft percentage, the soft action and the enabled flag at the record's defaults. The
// expectations below rest on those being 80 %, WarnAndDowngrade and enabled, so changing a default
// changes many tests.
Budget budget(BudgetScope scope, double hard_usd, std::optional<ProviderId> provider = std::nullopt) {
  return Budget{.scope = scope, .provider = provider, .hard_usd = hard_usd};
}

// Reduces statuses to their levels, in order, for tests where the amounts do not matter.
std::vector<BudgetLevel> levels(const std::vector<BudgetStatus>& statuses) {
  std::vector<BudgetLevel> out;
  for (const BudgetStatus& status : statuses)
    out.push_back(status.level);
  return out;
}

// The base fixture supplies the store, the recording of rows and the means to break the table;
// this class only fixes the context, so a test states just budgets, provider and projected cost.
class CheckBudgets : public tolvar::testing::UsageStoreTest {
 protected:
  std::expected<std::vector<BudgetStatus>, usage::UsageError> check(const usage::BudgetContext& budgets,
                                                                    ProviderId provider, double projected) {
    return usage::check_budgets(budgets, *store, kContext, provider, projected);
  }
};

// Pins the default budgets as well as the arithmetic: the caps 2, 5 and 50 give soft levels 1.6, 4
// and 40 at 80 %. With no rows recorded, the spending is 0 and the projection is the call's own
// 0.01.
TEST_F(CheckBudgets, DefaultBudgetsWithNothingSpent) {
  usage::BudgetContext budgets{.budgets = {DEFAULT_BUDGETS.begin(), DEFAULT_BUDGETS.end()}};
  EXPECT_THAT(check(budgets, ProviderId::OpenAI, 0.01),
              IsOkAndHolds(ElementsAre(BudgetStatus{BudgetScope::Run, std::nullopt, 0, 0.01, 1.6, 2,
                                                    BudgetLevel::Ok, SoftAction::WarnAndDowngrade},
                                       BudgetStatus{BudgetScope::Day, std::nullopt, 0, 0.01, 4.0, 5,
                                                    BudgetLevel::Ok, SoftAction::WarnAndDowngrade},
                                       BudgetStatus{BudgetScope::Month, std::nullopt, 0, 0.01, 40.0, 50,
                                                    BudgetLevel::Ok, SoftAction::WarnAndDowngrade})));
}

TEST_F(CheckBudgets, MessageBudgetWeighsTheCallAlone) {
  // Spending of the run and the day does not count for a message budget.
  record(Row{.cost_usd = 3.0});
  usage::BudgetContext budgets{.budgets = {budget(BudgetScope::Message, 0.5)}};
  struct Case {
    double projected;
    BudgetLevel level;
  };
  // The cap is 0.5, so the soft level is 80 * 0.5 / 100 = 0.4. The cases sit just below the soft
  // level, on it, on the cap, at zero and far above the cap; the two on a boundary fail if a
  // comparison becomes strict.
  const Case cases[] = {{0.39, BudgetLevel::Ok},
                        {0.4, BudgetLevel::Soft},
                        {0.5, BudgetLevel::Hard},
                        {0.0, BudgetLevel::Ok},
                        {7.0, BudgetLevel::Hard}};
  for (const Case& c : cases) {
    // Names the projected cost in a failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.projected);
    auto statuses = check(budgets, ProviderId::OpenAI, c.projected);
    // Must stop the test here, because the next lines dereference the result.
    ASSERT_TRUE(statuses);
    ASSERT_EQ(statuses->size(), 1u);
    EXPECT_EQ((*statuses)[0], (BudgetStatus{BudgetScope::Message, std::nullopt, 0, c.projected, 0.4, 0.5,
                                            c.level, SoftAction::WarnAndDowngrade}));
  }
}

// The scope that the OpenRouter credit also reports can be set as an ordinary budget. It then
// follows the budget rules: the recorded 3.0 is ignored, and 0.5 reaches the soft level of 50 * 1
// / 100, giving Soft. The credit's own status has no such level.
TEST_F(CheckBudgets, ProviderLimitScopeOfTheUserBehavesLikeMessage) {
  record(Row{.cost_usd = 3.0});
  usage::BudgetContext budgets{.budgets = {Budget{.scope = BudgetScope::ProviderLimit,
                                                  .provider = std::nullopt,
                                                  .hard_usd = 1,
                                                  .soft_pct = 50,
                                                  .action_on_soft = SoftAction::Warn}}};
  EXPECT_THAT(check(budgets, ProviderId::OpenAI, 0.5),
              IsOkAndHolds(ElementsAre(BudgetStatus{BudgetScope::ProviderLimit, std::nullopt, 0, 0.5, 0.5, 1,
                                                    BudgetLevel::Soft, SoftAction::Warn})));
}

TEST_F(CheckBudgets, DayBudgetCountsFromLocalMidnight) {
  // One millisecond before the window opens; counting it would lift the spending from 4.5 to 14.5.
  record(Row{.ts = "2026-06-14T21:59:59.999Z", .cost_usd = 10.0});  // yesterday, local time
  // Lies exactly on the start of the window, so the store's lower bound has to include equality.
  record(Row{.ts = "2026-06-14T22:00:00Z", .cost_usd = 2.0});       // the first instant of today
  // Another session and run, still counted, because a day budget filters by time alone.
  record(Row{.ts = "2026-06-15T11:00:00Z", .cost_usd = 2.5, .session_id = "other", .run_id = "other"});
  record(Row{.ts = "2026-06-15T11:30:00Z", .cost_usd = std::nullopt});  // no known cost adds nothing
  usage::BudgetContext budgets{.budgets = {budget(BudgetScope::Day, 5)}};
  // Spending is 2.0 + 2.5 = 4.5, and the call's 0.5 brings it to 5.0, exactly the cap, which is
  // already Hard.
  auto statuses = check(budgets, ProviderId::OpenAI, 0.5);
  ASSERT_TRUE(statuses);
  EXPECT_THAT(*statuses, ElementsAre(BudgetStatus{BudgetScope::Day, std::nullopt, 4.5, 5.0, 4.0, 5,
                                                  BudgetLevel::Hard, SoftAction::WarnAndDowngrade}));
}

TEST_F(CheckBudgets, SoftLevelIsReachedAtItsExactValue) {
  record(Row{.ts = "2026-06-15T09:00:00Z", .cost_usd = 3.0});
  usage::BudgetContext budgets{.budgets = {budget(BudgetScope::Day, 5)}};
  // 3.0 spent plus 1.0 gives 4.0, equal to 80 * 5 / 100, so the level is Soft and not Ok.
  auto statuses = check(budgets, ProviderId::OpenAI, 1.0);
  ASSERT_TRUE(statuses);
  EXPECT_THAT(*statuses, ElementsAre(BudgetStatus{BudgetScope::Day, std::nullopt, 3.0, 4.0, 4.0, 5,
                                                  BudgetLevel::Soft, SoftAction::WarnAndDowngrade}));
  // A call that costs nothing is still held to what the window has spent.
  EXPECT_THAT(check(budgets, ProviderId::OpenAI, 0.0),
              IsOkAndHolds(ElementsAre(Field(&BudgetStatus::level, BudgetLevel::Ok))));
  // Raises the day's spending to 5.0. The free call that was Ok at 3.0 is now Hard, which also
  // shows that each check reads the store anew.
  record(Row{.ts = "2026-06-15T09:30:00Z", .cost_usd = 2.0});
  EXPECT_THAT(check(budgets, ProviderId::OpenAI, 0.0),
              IsOkAndHolds(ElementsAre(Field(&BudgetStatus::level, BudgetLevel::Hard))));
}

// Each row falls in a different mix of windows, and the costs are powers of two, so any sum shows
// which rows were counted.
TEST_F(CheckBudgets, WindowsOfRunSessionAndMonth) {
  record(Row{.ts = "2026-06-15T10:00:00Z", .cost_usd = 1.0, .session_id = "session-1", .run_id = "run-1"});
  record(Row{.ts = "2026-06-15T10:01:00Z", .cost_usd = 2.0, .session_id = "session-1", .run_id = "run-0"});
  record(Row{.ts = "2026-06-01T10:00:00Z", .cost_usd = 4.0, .session_id = "session-2", .run_id = "run-9"});
  // Belongs to run-1 but to another session, and stands on the first instant of the local month:
  // it counts for the run and the month, not for the session.
  record(Row{.ts = "2026-05-31T22:00:00Z", .cost_usd = 8.0, .session_id = "session-3", .run_id = "run-1"});
  // One second before the month begins, so only the session budget takes it in; run and session
  // windows have no start time.
  record(Row{.ts = "2026-05-31T21:59:59Z", .cost_usd = 16.0, .session_id = "session-1", .run_id = "run-8"});
  // The caps are far above the spending, since only the spent figures are checked. The order here
  // is the order of the figures expected below.
  usage::BudgetContext budgets{.budgets = {budget(BudgetScope::Run, 100), budget(BudgetScope::Session, 100),
                                           budget(BudgetScope::Month, 100), budget(BudgetScope::Day, 100)}};
  // A zero projected cost keeps the call itself out of the picture. None of the budgets names a
  // provider, so a Gemini call is covered by all four.
  auto statuses = check(budgets, ProviderId::Gemini, 0.0);
  ASSERT_TRUE(statuses);
  std::vector<double> spent;
  for (const BudgetStatus& status : *statuses)
    spent.push_back(status.spent_usd);
  // run-1 wherever it ran; session-1 whatever the run; this month from 2026-05-31T22:00Z; today.
  EXPECT_THAT(spent, ElementsAre(9.0, 19.0, 15.0, 3.0));
}

// A budget's provider acts twice: it decides whether the call is weighed at all, and it limits
// which rows count as spent.
TEST_F(CheckBudgets, ProviderFilters) {
  record(Row{.cost_usd = 1.0, .provider = ProviderId::OpenAI});
  record(Row{.cost_usd = 2.0, .provider = ProviderId::Anthropic});
  usage::BudgetContext budgets{.budgets = {budget(BudgetScope::Day, 10, ProviderId::Anthropic),
                                           budget(BudgetScope::Day, 10, ProviderId::OpenAI),
                                           budget(BudgetScope::Day, 10)}};
  // The openai budget sees 1.0 and projects 1.5. The budget without a provider sees both rows, 1.0
  // + 2.0 = 3.0, and projects 3.5.
  auto statuses = check(budgets, ProviderId::OpenAI, 0.5);
  ASSERT_TRUE(statuses);
  // The anthropic budget gives no status; the openai one counts openai's calls only.
  EXPECT_THAT(*statuses, ElementsAre(BudgetStatus{BudgetScope::Day, ProviderId::OpenAI, 1.0, 1.5, 8.0, 10,
                                                  BudgetLevel::Ok, SoftAction::WarnAndDowngrade},
                                     BudgetStatus{BudgetScope::Day, std::nullopt, 3.0, 3.5, 8.0, 10,
                                                  BudgetLevel::Ok, SoftAction::WarnAndDowngrade}));
}

// Both budgets would be Hard if enabled, 100 recorded against a cap of 1 and 5.0 against 0.01, so
// an empty list shows that the flag alone removes them.
TEST_F(CheckBudgets, DisabledBudgetsGiveNoStatus) {
  record(Row{.cost_usd = 100.0});
  Budget disabled = budget(BudgetScope::Day, 1);
  disabled.enabled = false;
  Budget disabled_message = budget(BudgetScope::Message, 0.01);
  disabled_message.enabled = false;
  EXPECT_THAT(check({.budgets = {disabled, disabled_message}}, ProviderId::OpenAI, 5.0),
              IsOkAndHolds(IsEmpty()));
  // An empty context has neither budgets nor a credit: the check succeeds with no statuses, which
  // is not an error.
  EXPECT_THAT(check({}, ProviderId::OpenAI, 5.0), IsOkAndHolds(IsEmpty()));
}

// Covers the status that comes from the key's credit and not from a budget, so the contexts below
// hold no budgets.
TEST_F(CheckBudgets, OpenRouterCredit) {
  // A template for the expected status: soft and hard both equal the credit, and nothing is
  // reported as spent. The loop replaces the projected cost and the level.
  const BudgetStatus credit_status{BudgetScope::ProviderLimit,
                                   ProviderId::OpenRouter,
                                   0,
                                   0,
                                   0.05,
                                   0.05,
                                   BudgetLevel::Ok,
                                   SoftAction::Warn};
  struct Case {
    std::optional<double> credit;
    ProviderId provider;
    double projected;
    std::optional<BudgetLevel> level;  // nullopt: no credit status
  };
  // A cost equal to the credit still fits, unlike a budget, where reaching the cap is Hard. Calls
  // to other providers and an unknown credit give no status at all.
  const Case cases[] = {
      {0.05, ProviderId::OpenRouter, 0.06, BudgetLevel::Hard},
      {0.05, ProviderId::OpenRouter, 0.05, BudgetLevel::Ok},
      // Never soft, however close to the credit.
      {0.05, ProviderId::OpenRouter, 0.0499, BudgetLevel::Ok},
      {0.05, ProviderId::OpenAI, 0.06, std::nullopt},
      {0.05, ProviderId::Ollama, 0.06, std::nullopt},
      {std::nullopt, ProviderId::OpenRouter, 0.06, std::nullopt},
  };
  for (const Case& c : cases) {
    // The -1 only marks an absent credit in the failure message and never reaches the check.
    SCOPED_TRACE(testing::Message() << c.credit.value_or(-1) << " " << c.projected);
    auto statuses = check({.openrouter_credit = c.credit}, c.provider, c.projected);
    ASSERT_TRUE(statuses);
    if (!c.level) {
      EXPECT_THAT(*statuses, IsEmpty());
      continue;
    }
    BudgetStatus expected = credit_status;
    expected.projected_usd = c.projected;
    expected.level = *c.level;
    EXPECT_THAT(*statuses, ElementsAre(expected));
  }
}

// Gives the credit and two budgets together, since callers may rely on budget statuses keeping
// list order with the credit after them.
TEST_F(CheckBudgets, CreditStatusComesLast) {
  record(Row{.cost_usd = 1.0, .provider = ProviderId::OpenRouter});
  usage::BudgetContext budgets{.openrouter_credit = 10.0,
                               .budgets = {budget(BudgetScope::Run, 4), budget(BudgetScope::Message, 8)}};
  // The run budget stands at 1.0 + 2.5 = 3.5, above its soft level of 3.2 but below 4, so Soft.
  // The message budget weighs 2.5 against 6.4 and the credit 2.5 against 10, both Ok.
  auto statuses = check(budgets, ProviderId::OpenRouter, 2.5);
  ASSERT_TRUE(statuses);
  std::vector<BudgetScope> scopes;
  for (const BudgetStatus& status : *statuses)
    scopes.push_back(status.scope);
  EXPECT_THAT(scopes, ElementsAre(BudgetScope::Run, BudgetScope::Message, BudgetScope::ProviderLimit));
  EXPECT_THAT(levels(*statuses), ElementsAre(BudgetLevel::Soft, BudgetLevel::Ok, BudgetLevel::Ok));
}

TEST_F(CheckBudgets, AStoreFailureEndsTheCheck) {
  // From here on any query fails, so a success later in this test proves that no query was made.
  break_usage_table();
  usage::BudgetContext budgets{.openrouter_credit = 1.0,
                               .budgets = {budget(BudgetScope::Message, 1), budget(BudgetScope::Day, 5)}};
  // The message budget needs no query and comes first, yet its status is lost with the rest when
  // the day budget's query fails, and the credit status is not added either.
  auto statuses = check(budgets, ProviderId::OpenRouter, 0.1);
  ASSERT_FALSE(statuses);
  EXPECT_EQ(statuses.error().text(), "usage store: sqlite: no such table: usage_events");
  // Budgets without a window never ask the store.
  budgets.budgets = {budget(BudgetScope::Message, 1), budget(BudgetScope::ProviderLimit, 1)};
  // Three statuses: one for each of the two budgets, then the credit.
  EXPECT_THAT(check(budgets, ProviderId::OpenRouter, 0.1), IsOkAndHolds(::testing::SizeIs(3)));
}

// Reading the spending once and weighing calls against it later gives what a check gives, for every
// provider's budgets; the weighing itself asks the store nothing.
TEST_F(CheckBudgets, SpendingReadOnceServesEveryCall) {
  record(Row{.cost_usd = 1.0, .provider = ProviderId::OpenAI});
  record(Row{.cost_usd = 2.0, .provider = ProviderId::Anthropic});
  // Placed between enabled budgets on purpose: it leaves a 0 in the spending but no status, so the
  // positions of the two lists drift apart.
  Budget disabled = budget(BudgetScope::Session, 1);
  disabled.enabled = false;
  usage::BudgetContext budgets{.openrouter_credit = 0.5,
                               .budgets = {budget(BudgetScope::Day, 10, ProviderId::Anthropic), disabled,
                                           budget(BudgetScope::Message, 1), budget(BudgetScope::Run, 5)}};
  // The anthropic day budget gets 2.0, and the run budget gets 1.0 + 2.0 = 3.0.
  auto spending = usage::read_budget_spending(budgets, *store, kContext);
  ASSERT_TRUE(spending);
  // Every enabled budget with a window, whatever its provider; 0 for the others.
  EXPECT_EQ(spending->spent, (std::vector<double>{2.0, 0.0, 0.0, 3.0}));

  // Broken after the reading, so the weighing below can work only from the figures in hand.
  break_usage_table();
  for (ProviderId provider : {ProviderId::OpenAI, ProviderId::Anthropic, ProviderId::OpenRouter}) {
    SCOPED_TRACE(static_cast<int>(provider));
    std::vector<BudgetStatus> statuses = usage::budget_statuses(budgets, *spending, provider, 0.75);
    // Without this, an empty result would let the loop below pass without checking anything.
    EXPECT_FALSE(statuses.empty());
    // Each status weighs the same call on the spending read before the table broke.
    for (const BudgetStatus& status : statuses)
      EXPECT_DOUBLE_EQ(status.projected_usd - status.spent_usd, 0.75);
  }
  // The run budget is fourth in the list but third here, and still shows its own 3.0: spending is
  // looked up by budget position, not by status position.
  EXPECT_THAT(usage::budget_statuses(budgets, *spending, ProviderId::Anthropic, 0.75),
              ElementsAre(BudgetStatus{BudgetScope::Day, ProviderId::Anthropic, 2.0, 2.75, 8.0, 10,
                                       BudgetLevel::Ok, SoftAction::WarnAndDowngrade},
                          BudgetStatus{BudgetScope::Message, std::nullopt, 0.0, 0.75, 0.8, 1, BudgetLevel::Ok,
                                       SoftAction::WarnAndDowngrade},
                          BudgetStatus{BudgetScope::Run, std::nullopt, 3.0, 3.75, 4.0, 5, BudgetLevel::Ok,
                                       SoftAction::WarnAndDowngrade}));
  // The anthropic budget does not cover this call. The message budget has 0.75 against 0.8 and the
  // run budget 3.75 against 4.0, both Ok, while 0.75 exceeds the credit of 0.5 and is Hard.
  EXPECT_THAT(levels(usage::budget_statuses(budgets, *spending, ProviderId::OpenRouter, 0.75)),
              ElementsAre(BudgetLevel::Ok, BudgetLevel::Ok, BudgetLevel::Hard));

  // The reading fails as a check does.
  EXPECT_THAT(usage::read_budget_spending(budgets, *store, kContext),
              HasError(usage::UsageError{"sqlite: no such table: usage_events"}));
}

// Needs no store, because a window is worked out from scope, context and provider alone.
TEST(BudgetWindow, FilterPerScope) {
  const std::optional<ProviderId> none;
  struct Case {
    BudgetScope scope;
    std::optional<ProviderId> provider;
    std::optional<UsageFilter> filter;
  };
  // Time windows carry only a start and identity windows only an id; a provider is added to either
  // when the budget has one.
  const Case cases[] = {
      {BudgetScope::Message, ProviderId::OpenAI, std::nullopt},
      {BudgetScope::ProviderLimit, none, std::nullopt},
      {BudgetScope::Run, none, UsageFilter{.run_id = "run-1"}},
      {BudgetScope::Session, ProviderId::Gemini,
       UsageFilter{.session_id = "session-1", .provider = ProviderId::Gemini}},
      {BudgetScope::Day, none, UsageFilter{.since = at("2026-06-14T22:00:00Z")}},
      {BudgetScope::Month, ProviderId::OpenRouter,
       UsageFilter{.since = at("2026-05-31T22:00:00Z"), .provider = ProviderId::OpenRouter}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.scope));
    // Compares the optional itself, so a scope without a window must give nullopt and not an empty
    // filter.
    EXPECT_EQ(usage::budget_window(c.scope, kContext, c.provider), c.filter);
  }
}

}  // namespace
