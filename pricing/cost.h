#pragma once
// The cost of a model call: the rates that apply to one call after the price's tiers and the default
// cache rates (effective_rates), the call's cost in USD filled into its usage (compute_cost), the cost
// projected before a call (projected_cost), the blended price the fallback engine compares models by,
// and which calls are free. Every figure here comes from one cost formula over one price table.
//
// Prices are USD per million tokens. A tier applies from a prompt size on and/or within a UTC time
// window ("hh:mm" to "hh:mm", across midnight when the end comes first); without a cache rate of its
// own, cached input costs cache_read_ratio (default 0.1) × the input rate, a five-minute cache write
// 1.25 × and a one-hour cache write 2 × the input rate.

#include <cstdint>
#include <optional>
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

/// Whether every call to `provider` is free: a local Ollama server charges nothing, whatever the
/// model and whatever the price table says. The one place this rule is written.
[[nodiscard]] constexpr bool is_free_provider(records::ProviderId provider) {
  return provider == records::ProviderId::Ollama;
}

/// The prompt of a call in tokens: uncached input, cached input and both kinds of cache writes.
[[nodiscard]] std::uint64_t prompt_size(const records::NormalizedUsage& usage);

/// The rates of `price` for a prompt of `prompt_tokens` tokens at the instant `now`: the base rates,
/// changed member by member by every applying tier in list order, then the defaults of the cache
/// rates taken from the final input rate.
[[nodiscard]] EffectiveRates effective_rates(const records::ModelPrice& price, std::uint64_t prompt_tokens,
                                             base::time::UtcInstant now);

/// `usage` with `cost_usd` and `cost_source` set (every other member unchanged):
/// - a cost the provider reported is kept (source provider_reported);
/// - a call to a free provider (is_free_provider) costs 0, source free;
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

/// The cost in USD projected for calling `model` at `provider` with a prompt of `prompt_tokens` and an
/// answer of `output_tokens` at `at`, before the call is made: the cost formula of compute_cost over
/// those two counts (no cached input, cache writes or images), with the rates of the price for that
/// prompt size; 0 for a free provider and for a model without a price.
[[nodiscard]] double projected_cost(const PriceTable& table, records::ProviderId provider,
                                    std::string_view model, std::uint64_t prompt_tokens,
                                    std::uint64_t output_tokens, base::time::UtcInstant at);

/// The price the fallback engine compares models by, in USD per million tokens: (3 × input + output) / 4
/// of the base rates (tiers left aside); 0.0 for a free provider; nullopt without a price.
[[nodiscard]] std::optional<double> blended_price(const PriceTable& table, records::ProviderId provider,
                                                  std::string_view model);

/// Whether a call to `model` at `provider` costs nothing: a free provider, or a blended price of
/// exactly 0.0. A model without a price is not free.
[[nodiscard]] bool is_free_model(const PriceTable& table, records::ProviderId provider,
                                 std::string_view model);

}  // namespace tolvar::pricing
