#pragma once
// Budget checks: where every budget that applies to a coming model call would stand after it.
//
// Each budget caps the USD spent in its window — the coming call alone (message, provider_limit), the
// run, the session, the local day or month — and has a soft level at soft_pct % of its cap. The agent
// core turns the statuses into a warning, a move to a cheaper model or the end of the run.
//
// A check is two halves: reading what the windows have spent (store queries, which wait on the store)
// and working out the statuses of one call from those figures (no store, no wait). check_budgets does
// both; a caller that weighs several calls against the same spending, such as the chain selection
// under the fallback lock, reads once with read_budget_spending and asks budget_statuses per call.
//
//   auto statuses = TRY(check_budgets(context_copy, store, usage_context, records::ProviderId::OpenAI,
//   0.01));

#include <expected>
#include <optional>
#include <vector>

#include "records/budget.h"
#include "records/budget_status.h"
#include "records/provider_id.h"
#include "storage/usage_store.h"
#include "usage/budget_context.h"
#include "usage/usage_context.h"
#include "usage/usage_error.h"

namespace tolvar::usage {

/// The usage rows a budget of `scope` counts as spent: the context's run, its session, or everything
/// since the start of the local day or month, limited to `provider` when the budget has one. Nullopt
/// for message and provider_limit, which count no past spending.
[[nodiscard]] std::optional<storage::UsageFilter> budget_window(records::BudgetScope scope,
                                                                const UsageContext& context,
                                                                std::optional<records::ProviderId> provider);

/// What the windows of a context's budgets have spent, in USD.
struct BudgetSpending {
  /// One figure per budget of the context, in list order; 0 for a budget that counts no past spending
  /// (message, provider_limit) and for a disabled one.
  std::vector<double> spent{};

  bool operator==(const BudgetSpending&) const = default;
};

/// Reads the spending of every enabled budget of `budgets` that has a window (budget_window): one store
/// query each, in list order; the first failure ends the reading. Blocks on the store.
[[nodiscard]] std::expected<BudgetSpending, UsageError> read_budget_spending(const BudgetContext& budgets,
                                                                             storage::UsageStore& store,
                                                                             const UsageContext& context);

/// The statuses of a coming call to `provider` whose projected cost is `projected_cost`, as check_budgets
/// gives them, from `spending` read over the same `budgets`. Asks no store and never waits.
[[nodiscard]] std::vector<records::BudgetStatus> budget_statuses(const BudgetContext& budgets,
                                                                 const BudgetSpending& spending,
                                                                 records::ProviderId provider,
                                                                 double projected_cost);

/// One status per enabled budget that covers `provider` (in list order): spent in its window,
/// projected = spent + `projected_cost`, soft = soft_pct × hard_usd ÷ 100, level hard at or above the
/// cap, soft at or above the soft level, ok below. A call to OpenRouter with a known credit adds a last
/// status (scope provider_limit, provider openrouter) that is hard only when the projected cost is
/// above the credit. Makes one store query per budget with a window; the first failure ends the check
/// with no statuses.
[[nodiscard]] std::expected<std::vector<records::BudgetStatus>, UsageError> check_budgets(
    const BudgetContext& budgets, storage::UsageStore& store, const UsageContext& context,
    records::ProviderId provider, double projected_cost);

}  // namespace tolvar::usage
