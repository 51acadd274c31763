#pragma once
// The cost of a model call: the rates that apply to one call after the price's tiers and the default
// cache rates (effective_rates), and the call's cost in USD filled into its usage (compute_cost).
//
// Prices are USD per million tokens. A tier applies from a prompt size on and/or within a UTC time
// window ("hh:mm" to "hh:mm", across midnight when the end comes first); without a cache rate of its
// own, cached input costs cache_read_ratio (default 0.1) × the input rate, a five-minute cache write
// 1.25 × and a one-hour cache write 2 × the input rate.

#include <cstdint>
#include <string_view>

#include "base/time/instant.h"
#include "pricing/price_table.h"
#include "records/price.h"
#include "records/provider_id.h"
#include "records/usage.h"

namespace tolvar::pricing {

/// The rates of one call, USD per million tokens.
struct EffectiveRates {
  double in = 0;
  double out = 0;
  double cached_in = 0;
  double cache_write_5m = 0;
  double cache_write_1h = 0;

  bool operator==(const EffectiveRates&) const = default;
};

/// The prompt of a call in tokens: uncached input, cached input and both kinds of cache writes.
[[nodiscard]] std::uint64_t prompt_size(const records::NormalizedUsage& usage);

/// The rates of `price` for a prompt of `prompt_tokens` tokens at the instant `now`: the base rates,
/// changed member by member by every applying tier in list order, then the defaults of the cache
/// rates taken from the final input rate.
[[nodiscard]] EffectiveRates effective_rates(const records::ModelPrice& price, std::uint64_t prompt_tokens,
                                             base::time::UtcInstant now);

/// `usage` with `cost_usd` and `cost_source` set (every other member unchanged):
/// - a cost the provider reported is kept (source provider_reported);
/// - an Ollama call is free: cost 0, source free;
/// - otherwise the price of `model_actual`, failing that of `model_requested`, gives the cost from the
///   token counts, the image count and the request charge, source estimated when `usage` was marked
///   estimated and computed otherwise; without a price the cost is absent, source unknown.
/// Only a finite, non-negative figure counts as a cost: a provider figure that is not one is replaced
/// by the table's, and a computed figure that is not one leaves the cost unknown.
[[nodiscard]] records::NormalizedUsage compute_cost(const PriceTable& table, records::ProviderId provider,
                                                    std::string_view model_actual,
                                                    std::string_view model_requested,
                                                    records::NormalizedUsage usage,
                                                    base::time::UtcInstant now);

}  // namespace tolvar::pricing
