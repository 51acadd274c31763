#include "storage/usage_windows.h"

#include <cmath>
#include <utility>
#include <variant>

#include "base/json/describe.h"
#include "base/try.h"
#include "storage/statements.h"
#include "storage/transaction.h"

namespace tolvar::storage {
namespace {

/// Where the sums of the totals statement end and its FROM clause begins.
constexpr std::string_view kFromClause = "\nFROM usage_events WHERE 1=1";

/// The totals of a statement's row whose columns from `first` on are the nine totals in the order of
/// the totals query: six integers, the cost, two counts.
std::expected<records::UsageTotals, StorageError> totals_at(const Statement& row, int first) {
  std::int64_t column[9] = {};
  for (int c : {0, 1, 2, 3, 4, 5, 7, 8}) {
    std::int64_t value = TRY(row.integer(first + c));
    column[c] = value;
  }
  double cost = TRY(row.real(first + 6));
  return records::UsageTotals{
      .calls = static_cast<std::uint64_t>(column[0]),
      .input_tokens = static_cast<std::uint64_t>(column[1]),
      .cached_input_tokens = static_cast<std::uint64_t>(column[2]),
      .cache_write_tokens = static_cast<std::uint64_t>(column[3]),
      .output_tokens = static_cast<std::uint64_t>(column[4]),
      .reasoning_tokens = static_cast<std::uint64_t>(column[5]),
      .cost_usd = cost,
      .has_estimates = column[7] > 0,
      .unknown_cost_calls = static_cast<std::uint64_t>(column[8]),
  };
}

std::expected<void, StorageError> bind_params(Statement& statement, const UsageTotalsQuery& query) {
  for (std::size_t i = 0; i < query.params.size(); ++i) {
    int index = static_cast<int>(i) + 1;
    TRY(std::visit([&](const auto& value) { return statement.bind(index, value); }, query.params[i]));
  }
  return {};
}

std::expected<void, StorageError> bind_window(Statement& statement, const UsageWindow& window) {
  return statement.bind_all(window.session_id, window.since_ms, window.provider);
}

/// The kept totals of `window`; nullopt when there are none or the row does not read (a sum the
/// triggers could not keep, or a row edited by hand), which the caller makes again.
std::expected<std::optional<records::UsageTotals>, StorageError> kept_totals(Connection& connection,
                                                                             const UsageWindow& window) {
  auto find = TRY(Statement::prepare(connection, sql::kFindUsageWindow));
  TRY(bind_window(find, window));
  if (!TRY(find.step())) return std::nullopt;
  auto totals = totals_at(find, 0);
  if (!totals) return std::nullopt;
  return *totals;
}

/// What making a window reads: the plain totals, whether they can be kept, and the window's last row.
struct FreshWindow {
  records::UsageTotals totals{};
  bool keepable = false;
  std::optional<std::int64_t> last_ts_ms{};
  std::optional<std::int64_t> last_row{};
};

/// Sums the window with the plain statement plus the largest cost (an infinite cost can turn the sum
/// into a NaN, which the plain statement shows as 0 and no running sum could follow), then finds the
/// last row in the order the sum visits them. Both in the caller's transaction, so they agree.
std::expected<FreshWindow, StorageError> sum_afresh(Connection& connection, const UsageWindow& window,
                                                    const UsageTotalsQuery& query) {
  const std::size_t from = query.sql.find(kFromClause);
  std::string summing = query.sql;
  summing.insert(from, ", MAX(abs(cost_usd))");
  auto sum = TRY(Statement::prepare(connection, summing));
  TRY(bind_params(sum, query));
  if (!TRY(sum.step())) return std::unexpected(StorageError::sql(std::string(kQueryReturnedNoRows)));
  FreshWindow fresh{.totals = TRY(totals_at(sum, 0))};
  // NULL when no row has a cost.
  auto largest = sum.real(9);
  fresh.keepable = std::isfinite(fresh.totals.cost_usd) && (!largest || std::isfinite(*largest));

  std::string last_text =
      "SELECT ts_ms, rowid " + query.sql.substr(from + 1) +
      (window.since_ms ? " ORDER BY ts_ms DESC, rowid DESC LIMIT 1" : " ORDER BY rowid DESC LIMIT 1");
  auto last = TRY(Statement::prepare(connection, last_text));
  TRY(bind_params(last, query));
  if (TRY(last.step())) {
    fresh.last_ts_ms = TRY(last.integer(0));
    fresh.last_row = TRY(last.integer(1));
  }
  return fresh;
}

std::expected<void, StorageError> keep_window(Connection& connection, const UsageWindow& window,
                                              const FreshWindow& fresh) {
  auto forget = TRY(Statement::prepare(connection, sql::kForgetUsageWindow));
  TRY(bind_window(forget, window));
  TRY(forget.run());
  const records::UsageTotals& t = fresh.totals;
  auto keep = TRY(Statement::prepare(connection, sql::kKeepUsageWindow));
  TRY(keep.bind_all(window.session_id, window.since_ms, window.provider, fresh.last_ts_ms, fresh.last_row,
                    t.calls, t.input_tokens, t.cached_input_tokens, t.cache_write_tokens, t.output_tokens,
                    t.reasoning_tokens, t.cost_usd, static_cast<std::int64_t>(t.has_estimates ? 1 : 0),
                    t.unknown_cost_calls));
  TRY(keep.run());
  auto age_out = TRY(Statement::prepare(connection, sql::kAgeOutUsageWindows));
  TRY(age_out.bind_all(kMaxUsageWindows));
  return age_out.run();
}

}  // namespace

std::optional<UsageWindow> usage_window_of(const UsageFilter& filter) {
  if (filter.run_id || filter.message_id || filter.until) return std::nullopt;
  if (filter.session_id.has_value() == filter.since.has_value()) return std::nullopt;
  UsageWindow window{.session_id = filter.session_id};
  if (filter.since) window.since_ms = unix_millis(*filter.since);
  if (filter.provider) window.provider = std::string(base::json::enum_name(*filter.provider));
  return window;
}

std::expected<records::UsageTotals, StorageError> sum_usage(Connection& connection,
                                                            const UsageTotalsQuery& query) {
  auto select = TRY(Statement::prepare(connection, query.sql));
  TRY(bind_params(select, query));
  if (!TRY(select.step())) return std::unexpected(StorageError::sql(std::string(kQueryReturnedNoRows)));
  return totals_at(select, 0);
}

std::expected<records::UsageTotals, StorageError> window_totals(Connection& connection,
                                                                const UsageWindow& window,
                                                                const UsageTotalsQuery& query) {
  if (auto kept = kept_totals(connection, window); kept && *kept) return **kept;

  std::optional<records::UsageTotals> totals;
  // Deferred: the sums are read in one snapshot; keeping them then needs the write lock, which fails
  // at once when another connection wrote since the snapshot began. Then the sums are answered
  // without being kept.
  (void)run_transaction(connection, "BEGIN DEFERRED", [&]() -> std::expected<void, StorageError> {
    FreshWindow fresh = TRY(sum_afresh(connection, window, query));
    totals = fresh.totals;
    if (!fresh.keepable) return {};
    return keep_window(connection, window, fresh);
  });
  if (totals) return *totals;
  // The plain statement failed (or the transaction could not start): its own failure is the answer.
  return sum_usage(connection, query);
}

}  // namespace tolvar::storage
