#pragma once
// The statement that sums usage rows for a UsageFilter: a fixed SELECT of the sums followed by one
// " AND {column} {op} ?{n}" per present filter member, in member order, with its parameter.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/time/instant.h"
#include "storage/usage_store.h"

namespace tolvar::storage {

/// The sums of the totals query, before any condition.
inline constexpr std::string_view kUsageTotalsBase =
    "SELECT COUNT(*), COALESCE(SUM(input_tokens),0), COALESCE(SUM(cached_input_tokens),0),\n"
    "COALESCE(SUM(cache_write_5m_tokens + cache_write_1h_tokens),0), COALESCE(SUM(output_tokens),0),\n"
    "COALESCE(SUM(reasoning_tokens),0), COALESCE(SUM(cost_usd),0),\n"
    "COALESCE(SUM(CASE WHEN cost_source IN ('computed','estimated') THEN 1 ELSE 0 END),0),\n"
    "COALESCE(SUM(CASE WHEN cost_usd IS NULL THEN 1 ELSE 0 END),0)\n"
    "FROM usage_events WHERE 1=1";

struct UsageTotalsQuery {
  std::string sql;
  /// ?1, ?2, ... in order: texts bound as TEXT, instants as INTEGER Unix milliseconds.
  std::vector<std::variant<std::string, std::int64_t>> params;

  bool operator==(const UsageTotalsQuery&) const = default;
};

[[nodiscard]] UsageTotalsQuery build_usage_totals_query(const UsageFilter& filter);

/// Whole milliseconds since 1970-01-01T00:00:00Z, the fraction of a millisecond dropped.
[[nodiscard]] std::int64_t unix_millis(base::time::UtcInstant instant);

}  // namespace tolvar::storage
