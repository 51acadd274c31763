/*
 * Turns a usage filter into SQL text and its parameters, kept in step so that the nth value
 * belongs to ?n. Values are bound, never written into the text, and time bounds become whole
 * milliseconds to match ts_ms.
 */
#include "storage/usage_totals_query.h"

#include <chrono>

#include <fmt/format.h>

#include "base/json/describe.h"

namespace tolvar::storage {

std::int64_t unix_millis(base::time::UtcInstant instant) {
  // Floor rounds towards the past even before 1970, where a plain cast would round towards zero.
  return std::chrono::floor<std::chrono::milliseconds>(instant).time_since_epoch().count();
}

UsageTotalsQuery build_usage_totals_query(const UsageFilter& filter) {
  UsageTotalsQuery query{.sql = std::string(kUsageTotalsBase), .params = {}};
  auto push_filter = [&](std::string_view condition, std::variant<std::string, std::int64_t> value) {
    // The value goes in first, so the new size is its number, starting at ?1.
    query.params.push_back(std::move(value));
    query.sql += fmt::format(" AND {} ?{}", condition, query.params.size());
  };
  if (filter.session_id) push_filter("session_id =", *filter.session_id);
  if (filter.run_id) push_filter("run_id =", *filter.run_id);
  if (filter.message_id) push_filter("message_id =", *filter.message_id);
  if (filter.since) push_filter("ts_ms >=", unix_millis(*filter.since));
  if (filter.until) push_filter("ts_ms <", unix_millis(*filter.until));
  if (filter.provider) push_filter("provider =", std::string(base::json::enum_name(*filter.provider)));
  return query;
}

}  // namespace tolvar::storage
