/*
 * Turns budgets and recorded spending into a status for each budget that a coming call counts
 * against. One path reads the store: a budget's scope and provider become a row filter, and the
 * total found lands in a list at the budget's own position. The other path only does arithmetic:
 * it adds the projected cost to those figures and picks a level. The two share nothing but
 * positions in the budget list, so both must be given the same list in the same order.
 * check_budgets runs them back to back.
 */
#include "usage/budget_check.h"

#include <cassert>
#include <cstddef>

#include "base/try.h"
#include "usage/reporting_period.h"

namespace tolvar::usage {
namespace {

// A budget weighs a call when it is enabled and, when it names a provider, names the call's.
bool covers(const records::Budget& budget, records::ProviderId provider) {
  // An absent provider matches every call, so the dereference is reached only when there is a
  // value to compare.
  return budget.enabled && (!budget.provider || *budget.provider == provider);
}

// The spending of the enabled budgets with a window, or of those only that cover `only_for`.
std::expected<BudgetSpending, UsageError> read_spending(const BudgetContext& budgets,
                                                        storage::UsageStore& store,
                                                        const UsageContext& context,
                                                        std::optional<records::ProviderId> only_for) {
  // Sized in full before any query, so a skipped budget keeps its slot at 0 and later figures do
  // not shift.
  BudgetSpending spending{.spent = std::vector<double>(budgets.budgets.size(), 0.0)};
  for (std::size_t index = 0; index < budgets.budgets.size(); ++index) {
    const records::Budget& budget = budgets.budgets[index];
    // Without `only_for` just the disabled budgets drop out; with it, budgets naming another
    // provider do too and stay unread at 0.
    if (!budget.enabled || (only_for && !covers(budget, *only_for))) continue;
    std::optional<storage::UsageFilter> window = budget_window(budget.scope, context, budget.provider);
    if (!window) continue;
    auto totals = store.query_usage_totals(*window);
    // Figures read before the failure are dropped, so a caller never mistakes a partial reading
    // for low spending.
    if (!totals) return std::unexpected(UsageError{std::move(totals).error()});
    spending.spent[index] = totals->cost_usd;
  }
  return spending;
}

}  // namespace

std::optional<storage::UsageFilter> budget_window(records::BudgetScope scope, const UsageContext& context,
                                                  std::optional<records::ProviderId> provider) {
  using records::BudgetScope;
  // The provider is set before the switch, so every window returned below carries the same limit.
  storage::UsageFilter filter{.provider = provider};
  switch (scope) {
    case BudgetScope::Message:
    case BudgetScope::ProviderLimit:
      return std::nullopt;
    case BudgetScope::Run:
      // No start time is set, so a run is counted over its whole life, even across midnight or a
      // month's end.
      filter.run_id = context.run_id;
      return filter;
    case BudgetScope::Session:
      filter.session_id = context.session_id;
      return filter;
    case BudgetScope::Day:
      filter.since = local_period_start(LocalPeriod::Day, context);
      return filter;
    case BudgetScope::Month:
      filter.since = local_period_start(LocalPeriod::Month, context);
      return filter;
  }
  // Reached only by a value without a case above, which then counts as having no window.
  return std::nullopt;
}

std::expected<BudgetSpending, UsageError> read_budget_spending(const BudgetContext& budgets,
                                                               storage::UsageStore& store,
                                                               const UsageContext& context) {
  // No provider is passed, so the result can be weighed against calls to any provider.
  return read_spending(budgets, store, context, std::nullopt);
}

std::vector<records::BudgetStatus> budget_statuses(const BudgetContext& budgets,
                                                   const BudgetSpending& spending,
                                                   records::ProviderId provider, double projected_cost) {
  // The loop indexes `spent` by budget position, so a list of another length would be read out of
  // step or past its end. Equal length does not prove equal order; that stays the caller's duty.
  assert(spending.spent.size() == budgets.budgets.size() && "the spending was read over these budgets");
  std::vector<records::BudgetStatus> statuses;
  for (std::size_t index = 0; index < budgets.budgets.size(); ++index) {
    const records::Budget& budget = budgets.budgets[index];
    // Skipped budgets add no status, so a status's position can differ from its budget's; use
    // `index` for the spending.
    if (!covers(budget, provider)) continue;
    const double spent = spending.spent[index];
    const double projected = projected_cost + spent;
    // With soft_pct 80 and a cap of 2 USD this is 80 * 2 / 100 = 1.6 USD.
    const double soft = budget.soft_pct * budget.hard_usd / 100.0;
    records::BudgetLevel level = records::BudgetLevel::Ok;
    // The cap is tested first because a projection at or above it usually passes the soft level
    // too, and Hard must win. Both comparisons include equality: with a cap of 5 and a soft level
    // of 4, 4.0 is Soft and 5.0 is Hard.
    if (projected >= budget.hard_usd)
      level = records::BudgetLevel::Hard;
    else if (projected >= soft)
      level = records::BudgetLevel::Soft;
    statuses.push_back({
        .scope = budget.scope,
        .provider = budget.provider,
        .spent_usd = spent,
        .projected_usd = projected,
        .soft_usd = soft,
        .hard_usd = budget.hard_usd,
        .level = level,
        .action_on_soft = budget.action_on_soft,
    });
  }

  // The credit is what remains, so past spending is not added again. An absent credit gives no
  // status rather than a limit of zero.
  if (provider == records::ProviderId::OpenRouter && budgets.openrouter_credit) {
    const double credit = *budgets.openrouter_credit;
    statuses.push_back({
        .scope = records::BudgetScope::ProviderLimit,
        .provider = records::ProviderId::OpenRouter,
        .spent_usd = 0,
        .projected_usd = projected_cost,
        .soft_usd = credit,
        .hard_usd = credit,
        // The credit has no warning level: the call either fits or it does not.
        .level = projected_cost > credit ? records::BudgetLevel::Hard : records::BudgetLevel::Ok,
        .action_on_soft = records::SoftAction::Warn,
    });
  }
  return statuses;
}

std::expected<std::vector<records::BudgetStatus>, UsageError> check_budgets(const BudgetContext& budgets,
                                                                            storage::UsageStore& store,
                                                                            const UsageContext& context,
                                                                            records::ProviderId provider,
                                                                            double projected_cost) {
  // Only the budgets this call is weighed against are read, so a check asks the store nothing more.
  auto spending = TRY(read_spending(budgets, store, context, provider));
  return budget_statuses(budgets, spending, provider, projected_cost);
}

}  // namespace tolvar::usage
