#include "usage/budget_check.h"

#include "usage/reporting_period.h"

namespace tolvar::usage {

std::optional<storage::UsageFilter> budget_window(records::BudgetScope scope, const UsageContext& context,
                                                  std::optional<records::ProviderId> provider) {
  using records::BudgetScope;
  storage::UsageFilter filter{.provider = provider};
  switch (scope) {
    case BudgetScope::Message:
    case BudgetScope::ProviderLimit:
      return std::nullopt;
    case BudgetScope::Run:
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
  return std::nullopt;
}

std::expected<std::vector<records::BudgetStatus>, UsageError> check_budgets(const BudgetContext& budgets,
                                                                            storage::UsageStore& store,
                                                                            const UsageContext& context,
                                                                            records::ProviderId provider,
                                                                            double projected_cost) {
  std::vector<records::BudgetStatus> statuses;
  for (const records::Budget& budget : budgets.budgets) {
    if (!budget.enabled) continue;
    if (budget.provider && *budget.provider != provider) continue;

    double spent = 0;
    if (std::optional<storage::UsageFilter> window = budget_window(budget.scope, context, budget.provider)) {
      auto totals = store.query_usage_totals(*window);
      if (!totals) return std::unexpected(UsageError{std::move(totals).error()});
      spent = totals->cost_usd;
    }
    const double projected = projected_cost + spent;
    const double soft = budget.soft_pct * budget.hard_usd / 100.0;
    records::BudgetLevel level = records::BudgetLevel::Ok;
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

}  // namespace tolvar::usage
