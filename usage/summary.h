#pragma once
// The usage summary of the usage view: what the latest answer, the current run, the current session,
// today and this month have cost, each with the limits of the budget of that scope.

#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "records/budget.h"
#include "records/usage_summary.h"
#include "storage/usage_store.h"
#include "usage/usage_context.h"
#include "usage/usage_error.h"

namespace tolvar::usage {

/// Sums, over every provider: the calls of `message_id` (only when given), of the context's run (only
/// when its id is not empty), of its session, and those since the start of the local day and month.
/// Each scope carries the hard and soft limits (soft = soft_pct × hard_usd ÷ 100) of the first enabled
/// budget of that scope without a provider; none when there is no such budget. Up to five store
/// queries, one after the other; the first failure ends the summary.
[[nodiscard]] std::expected<records::UsageSummary, UsageError> summarize_usage(
    std::span<const records::Budget> budgets, storage::UsageStore& store, const UsageContext& context,
    std::optional<std::string_view> message_id);

}  // namespace tolvar::usage
