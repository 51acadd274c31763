// Usage events: the UsageStore operations and the daily costs.

#include <type_traits>

#include "base/time/rfc3339.h"
#include "base/try.h"
#include "storage/local_store.h"
#include "storage/statements.h"
#include "storage/stored_json.h"
#include "storage/usage_totals_query.h"
#include "storage/usage_windows.h"

namespace tolvar::storage {
namespace {

/// The UsageStore texts: the database's message alone (query_usage_totals adds "sqlite: " itself).
template <typename T>
std::expected<T, std::string> bare_text(std::expected<T, StorageError> result) {
  // Only the message is kept, so the "sqlite: " prefix that StorageError's text() adds does not
  // appear.
  if (!result) return std::unexpected(std::move(result).error().message);
  // A void result has no value to move out, so that branch must be discarded at compile time for
  // the template to build.
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

}  // namespace

std::expected<void, std::string> LocalStore::insert_usage_event(const UsageEvent& event) {
  // The instant is stored twice: as text at full precision, and as whole milliseconds, which the
  // time filters compare against.
  std::string time = base::time::to_rfc3339_utc(event.ts);
  std::int64_t millis = unix_millis(event.ts);
  const records::NormalizedUsage& usage = event.usage;
  // TRY returns early with a StorageError, which this function cannot return itself. The inner
  // lambda gives it a matching return type, and bare_text converts the outcome once.
  return bare_text([&]() -> std::expected<void, StorageError> {
    // The turn is held until the lambda returns, so preparing, binding and running on the shared
    // connection all happen under it.
    const auto turn = TRY(write_turn());
    auto insert = TRY(Statement::prepare(m_connection, sql::kInsertUsageEvent));
    // Values are bound by position, so this order must match the placeholders in
    // kInsertUsageEvent.
    TRY(insert.bind_all(
        event.id, time, millis, event.session_id, event.run_id, event.message_id, enum_text(event.provider),
        event.model_requested, event.model_actual, usage.input_tokens, usage.cached_input_tokens,
        usage.cache_write_5m_tokens, usage.cache_write_1h_tokens, usage.output_tokens, usage.reasoning_tokens,
        usage.image_count, usage.cost_usd, enum_text(usage.cost_source), event.fallback_reason));
    return insert.run();
  }());
}

std::expected<records::UsageTotals, std::string> LocalStore::query_usage_totals(const UsageFilter& filter) {
  // The statement is built before the lock is taken; only the query itself is serialised.
  UsageTotalsQuery query = build_usage_totals_query(filter);
  std::optional<UsageWindow> window = usage_window_of(filter);
  const auto turn = write_turn();
  if (!turn) return std::unexpected(turn.error().text());
  // A filter that maps to a usage window is answered by window_totals; any other filter is summed
  // directly from the built query.
  auto totals = window ? window_totals(m_connection, *window, query) : sum_usage(m_connection, query);
  if (!totals) return std::unexpected(totals.error().text());
  return *totals;
}

std::expected<std::vector<std::uint64_t>, std::string> LocalStore::recent_output_tokens(std::uint64_t limit) {
  const auto turn = write_turn();
  if (!turn) return std::unexpected(turn.error().message);
  auto select = Statement::prepare(m_connection, sql::kRecentOutputTokens);
  if (!select) return std::unexpected(std::move(select).error().message);
  if (auto bound = select->bind_all(limit); !bound) return std::unexpected(std::move(bound).error().message);
  std::vector<std::uint64_t> tokens;
  // Only a query that cannot start is an error: a row that cannot be read is skipped, and a failure
  // while stepping ends the list.
  while (true) {
    auto row = select->step();
    // The outer test catches a failed step and the inner one the normal end of the rows; both keep
    // what was read so far.
    if (!row || !*row) break;
    // The cast restores counts above the signed range: a stored -1 becomes 18446744073709551615
    // again.
    if (auto value = select->integer(0)) tokens.push_back(static_cast<std::uint64_t>(*value));
  }
  return tokens;
}

std::expected<bool, std::string> LocalStore::update_usage_event(std::string_view id,
                                                                const records::NormalizedUsage& usage) {
  return bare_text([&]() -> std::expected<bool, StorageError> {
    const auto turn = TRY(write_turn());
    auto update = TRY(Statement::prepare(m_connection, sql::kUpdateUsageEvent));
    // The id is bound first, ahead of the figures. The image count is not passed at all, which is
    // why it survives an update.
    TRY(update.bind_all(id, usage.input_tokens, usage.cached_input_tokens, usage.cache_write_5m_tokens,
                        usage.cache_write_1h_tokens, usage.output_tokens, usage.reasoning_tokens,
                        usage.cost_usd, enum_text(usage.cost_source)));
    TRY(update.run());
    // The count belongs to the latest change on this connection, so it must be read while the turn
    // is still held.
    return m_connection.changes() > 0;
  }());
}

std::expected<std::vector<records::DailyCost>, StorageError> LocalStore::query_daily_costs(
    base::time::UtcInstant since) {
  std::int64_t since_millis = unix_millis(since);
  // This query leases a reader connection and takes no write turn. The lease is declared before
  // the statement, so the statement is destroyed first and never outlives its connection.
  auto reader = TRY(m_readers.lease());
  auto select = TRY(Statement::prepare(reader.connection(), sql::kDailyCosts));
  TRY(select.bind_all(since_millis));
  std::vector<records::DailyCost> days;
  while (true) {
    // Unlike recent_output_tokens, a failed step or an unreadable column fails the whole call
    // here, so a partial list is never returned.
    bool has_row = TRY(select.step());
    if (!has_row) break;
    records::DailyCost day;
    day.day = TRY(select.text(0));
    day.cost_usd = TRY(select.real(1));
    std::int64_t calls = TRY(select.integer(2));
    day.calls = static_cast<std::uint64_t>(calls);
    days.push_back(std::move(day));
  }
  return days;
}

}  // namespace tolvar::storage
