#pragma once
// Budget checks: where every budget that applies to a coming model call would stand after it.
//
// Each budget caps the USD spent in its window — the coming call alone (message, provider_limit), the
// run, the session, the local day or month — and has a soft level at soft_pct % of its cap. The agent
// core turns the statuses into a warning, a move to a cheaper model or the end of the run.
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
