#pragma once
// The debug forms of the fallback engine's "no chain entry" errors, which the no_model run outcome
// puts into its detail: EmptyChain, BudgetReached, NoCapableModel { requirements: "..." }.

#include <string>
#include <string_view>

namespace tolvar::records {

inline constexpr std::string_view kEmptyChainDebug = "EmptyChain";
inline constexpr std::string_view kBudgetReachedDebug = "BudgetReached";

/// NoCapableModel { requirements: "tools=true vision=false min_ctx=0" }, the text quoted with a
/// backslash before a double quote or backslash and control characters escaped (\n, \u{1b}).
[[nodiscard]] std::string no_capable_model_debug(std::string_view requirements);

}  // namespace tolvar::records
