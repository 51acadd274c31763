#pragma once
// Converting OpenRouter's pricing objects into prices. OpenRouter states its rates in USD per token,
// as JSON numbers or as decimal texts ("0.0000003"); the price table keeps USD per million tokens.
//
// A rate counts only when it is a finite, non-negative number: a text such as "NaN", "inf" or "1e999"
// gives no rate, since one such entry would otherwise make every cost and budget comparison of that
// model meaningless (NaN compares false with every limit).

#include <optional>
#include <span>
#include <vector>

#include "base/json/value.h"
#include "pricing/price_table.h"
#include "records/model_info.h"
#include "records/price.h"

namespace tolvar::pricing {

/// The catalogue's prices keyed by model id: every model that parse_openrouter_pricing prices, in
/// list order, a later entry of the same id replacing an earlier one.
[[nodiscard]] PriceMap build_openrouter_prices(std::span<const records::ModelInfo> models);

/// The price of one catalogue model, or nullopt when its pricing object is absent, not an object, or
/// lacks a usable, non-negative "prompt" or "completion" rate. "input_cache_read" and
/// "input_cache_write" give `cached_in` and `cache_write_5m` (0 included); "image" and "request" give
/// `per_image` and `per_request` unscaled, and only when above 0; "overrides" gives the tiers. The
/// model's context length, output limit and tool and vision flags are copied.
[[nodiscard]] std::optional<records::ModelPrice> parse_openrouter_pricing(const records::ModelInfo& model);

/// One tier per element of an "overrides" array, in order. An element that is not an object gives a
/// tier without members; "min_prompt_tokens" counts only as a non-negative JSON integer, "utc_start"
/// and "utc_end" only as texts, and the four rates by the rule of the main object. Anything but an
/// array gives no tiers.
[[nodiscard]] std::vector<records::PriceTier> parse_openrouter_overrides(const base::json::Value& overrides);

}  // namespace tolvar::pricing
