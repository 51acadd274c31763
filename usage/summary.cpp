/*
 * Builds the summary one scope at a time: a filter selects the scope's calls, the store sums them,
 * and the budget list then supplies the limits. TRY leaves summarize_usage at the first store
 * error, so the caller gets either every requested scope or just the error. Both period starts
 * derive from the same context, so day and month agree on the moment and the offset.
 */
#include "usage/summary.h"

#include <string>

#include "base/try.h"
#include "usage/reporting_period.h"

namespace tolvar::usage {
namespace {

using records::BudgetScope;

// Only a budget for every provider describes the scope as a whole; the first one of a scope wins.
void set_limits(records::ScopeUsage& usage, std::span<const records::Budget> budgets) {
  for (const records::Budget& budget : budgets) {
    if (!budget.enabled || budget.scope != usage.scope || budget.provider) continue;
    usage.hard_usd = budget.hard_usd;
    // With hard_usd 3 and soft_pct 50 the soft limit is 1.5.
    usage.soft_usd = budget.soft_pct * budget.hard_usd / 100.0;
    return;
  }
}

[[nodiscard]] std::expected<records::ScopeUsage, UsageError> scope_usage(
    BudgetScope scope, const storage::UsageFilter& filter, std::span<const records::Budget> budgets,
    storage::UsageStore& store) {
  auto totals = store.query_usage_totals(filter);
  if (!totals) return std::unexpected(UsageError{std::move(totals).error()});
  // The scope has to be in place before set_limits, which matches budgets against usage.scope.
  records::ScopeUsage usage{.scope = scope, .totals = *totals};
  set_limits(usage, budgets);
  return usage;
}

}  // namespace

std::expected<records::UsageSummary, UsageError> summarize_usage(std::span<const records::Budget> budgets,
                                                                 storage::UsageStore& store,
                                                                 const UsageContext& context,
                                                                 std::optional<std::string_view> message_id) {
  records::UsageSummary summary;
  if (message_id) {
    auto message =
        TRY(scope_usage(BudgetScope::Message, {.message_id = std::string(*message_id)}, budgets, store));
    summary.message = std::move(message);
  }
  // Without a run there is no query and summary.run stays empty, which differs from a run whose
  // totals are zero.
  if (!context.run_id.empty()) {
    auto run = TRY(scope_usage(BudgetScope::Run, {.run_id = context.run_id}, budgets, store));
    summary.run = std::move(run);
  }
  auto session = TRY(scope_usage(BudgetScope::Session, {.session_id = context.session_id}, budgets, store));
  summary.session = std::move(session);
  auto day = TRY(scope_usage(BudgetScope::Day, {.since = local_period_start(LocalPeriod::Day, context)},
                             budgets, store));
  summary.day = std::move(day);
  auto month = TRY(scope_usage(BudgetScope::Month, {.since = local_period_start(LocalPeriod::Month, context)},
                               budgets, store));
  summary.month = std::move(month);
  return summary;
}

}  // namespace tolvar::usage
