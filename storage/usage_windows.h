#pragma once
// Running usage totals: the totals of the filters that budgets and summaries ask for on every model
// call — a session, or everything since the start of the local day or month, either of them for one
// provider — read from a row of `usage_windows` instead of summing every row of the window again.
//
// A window is made the first time its filter is asked for, by the plain totals query itself, and the
// schema's triggers keep it up to date from then on (schema.h); a window they had to drop is made
// again at its next query. Its figures are those of the plain query to the last bit, at any moment.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "records/usage_summary.h"
#include "storage/sqlite_connection.h"
#include "storage/storage_error.h"
#include "storage/usage_store.h"
#include "storage/usage_totals_query.h"

namespace tolvar::storage {

/// The filter of a window: a session or a lower bound in time (exactly one of them), and a provider
/// or none.
struct UsageWindow {
  std::optional<std::string> session_id{};
  std::optional<std::int64_t> since_ms{};
  std::optional<std::string> provider{};

  bool operator==(const UsageWindow&) const = default;
};

/// How many windows the store keeps; making one more drops the oldest. Windows of past days and of
/// sessions no longer looked at age out this way.
inline constexpr std::int64_t kMaxUsageWindows = 64;

/// The window that serves `filter`, or nullopt when its totals are summed afresh every time (a run or
/// a message, whose rows are few, and any other combination of members).
[[nodiscard]] std::optional<UsageWindow> usage_window_of(const UsageFilter& filter);

/// Sums the rows `query` selects.
[[nodiscard]] std::expected<records::UsageTotals, StorageError> sum_usage(Connection& connection,
                                                                          const UsageTotalsQuery& query);

/// The totals of `window`, whose plain query is `query`: its running totals when the store keeps them,
/// else `query`'s sums, which are then kept (unless a total is not finite). Fails only as the plain
/// query fails.
[[nodiscard]] std::expected<records::UsageTotals, StorageError> window_totals(Connection& connection,
                                                                              const UsageWindow& window,
                                                                              const UsageTotalsQuery& query);

}  // namespace tolvar::storage
