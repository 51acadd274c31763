#pragma once
// The usage_summary and daily_costs replies: UsageTotals sums a set of recorded model calls,
// ScopeUsage is the usage of one budget scope with that scope's limits, UsageSummary holds the scopes
// of one question, DailyCost is one UTC day's spending.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/describe.h"
#include "records/budget.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

struct UsageTotals {
  std::uint64_t calls = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
  /// Five-minute and one-hour cache writes together.
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  /// The sum of the known costs.
  double cost_usd = 0;
  /// At least one call's cost was computed or estimated rather than reported.
  bool has_estimates = false;
  /// Calls without a known cost.
  std::uint64_t unknown_cost_calls = 0;

  bool operator==(const UsageTotals&) const = default;
};

constexpr auto json_record(json::Tag<UsageTotals>) {
  using R = UsageTotals;
  return json::record<R>("struct UsageTotals", json::required("calls", &R::calls),
                         json::required("input_tokens", &R::input_tokens),
                         json::required("cached_input_tokens", &R::cached_input_tokens),
                         json::required("cache_write_tokens", &R::cache_write_tokens),
                         json::required("output_tokens", &R::output_tokens),
                         json::required("reasoning_tokens", &R::reasoning_tokens),
                         json::required("cost_usd", &R::cost_usd),
                         json::required("has_estimates", &R::has_estimates),
                         json::required("unknown_cost_calls", &R::unknown_cost_calls));
}

struct ScopeUsage {
  BudgetScope scope = BudgetScope::Message;
  UsageTotals totals{};
  /// The hard and soft limits of the enabled budget of this scope without a provider filter; null
  /// when there is none.
  std::optional<double> hard_usd{};
  std::optional<double> soft_usd{};

  bool operator==(const ScopeUsage&) const = default;
};

constexpr auto json_record(json::Tag<ScopeUsage>) {
  using R = ScopeUsage;
  return json::record<R>("struct ScopeUsage", json::required("scope", &R::scope),
                         json::required("totals", &R::totals), json::optional("hard_usd", &R::hard_usd),
                         json::optional("soft_usd", &R::soft_usd));
}

struct UsageSummary {
  /// Null when no message was named.
  std::optional<ScopeUsage> message{};
  /// Null when no run was named.
  std::optional<ScopeUsage> run{};
  ScopeUsage session{};
  ScopeUsage day{};
  ScopeUsage month{};

  bool operator==(const UsageSummary&) const = default;
};

constexpr auto json_record(json::Tag<UsageSummary>) {
  using R = UsageSummary;
  return json::record<R>("struct UsageSummary", json::optional("message", &R::message),
                         json::optional("run", &R::run), json::required("session", &R::session),
                         json::required("day", &R::day), json::required("month", &R::month));
}

struct DailyCost {
  /// The UTC date, YYYY-MM-DD.
  std::string day{};
  double cost_usd = 0;
  std::uint64_t calls = 0;

  bool operator==(const DailyCost&) const = default;
};

constexpr auto json_record(json::Tag<DailyCost>) {
  using R = DailyCost;
  return json::record<R>("struct DailyCost", json::required("day", &R::day),
                         json::required("cost_usd", &R::cost_usd), json::required("calls", &R::calls));
}

}  // namespace tolvar::records

// The codecs are instantiated once, in records/usage_summary.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct RecordCodec<records::UsageTotals>;
extern template struct RecordCodec<records::ScopeUsage>;
extern template struct RecordCodec<records::UsageSummary>;
extern template struct RecordCodec<records::DailyCost>;
}  // namespace tolvar::base::json
