#pragma once
// The reference the store's running usage totals are checked against: the plain totals statement
// (storage::build_usage_totals_query) run on a connection of its own, which keeps no totals, with
// every figure read as SQLite answers it (the cost as the exact double).

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "records/usage_summary.h"
#include "storage/usage_store.h"
#include "storage/usage_totals_query.h"

namespace tolvar::testing {

/// The plain statement's totals of `filter` over the database file at `path`, or SQLite's message.
inline std::expected<records::UsageTotals, std::string> plain_usage_totals(
    const std::filesystem::path& path, const storage::UsageFilter& filter) {
  const storage::UsageTotalsQuery query = storage::build_usage_totals_query(filter);
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  auto failed = [&]() -> std::unexpected<std::string> {
    std::string message = db ? sqlite3_errmsg(db) : "cannot open";
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
    return std::unexpected(message);
  };
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return failed();
  if (sqlite3_prepare_v2(db, query.sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return failed();
  for (std::size_t i = 0; i < query.params.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    if (const auto* text = std::get_if<std::string>(&query.params[i]))
      sqlite3_bind_text(stmt, index, text->c_str(), -1, SQLITE_TRANSIENT);
    else
      sqlite3_bind_int64(stmt, index, std::get<std::int64_t>(query.params[i]));
  }
  if (sqlite3_step(stmt) != SQLITE_ROW) return failed();
  auto integer = [&](int column) { return static_cast<std::uint64_t>(sqlite3_column_int64(stmt, column)); };
  records::UsageTotals totals{
      .calls = integer(0),
      .input_tokens = integer(1),
      .cached_input_tokens = integer(2),
      .cache_write_tokens = integer(3),
      .output_tokens = integer(4),
      .reasoning_tokens = integer(5),
      .cost_usd = sqlite3_column_double(stmt, 6),
      .has_estimates = sqlite3_column_int64(stmt, 7) > 0,
      .unknown_cost_calls = integer(8),
  };
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  return totals;
}

}  // namespace tolvar::testing
