#pragma once
// NormalizedUsage: the token counts and cost of one model call, whatever the provider's own usage
// format; CostSource: where its cost figure came from.

#include <cstdint>
#include <optional>

#include "base/json/describe.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

enum class CostSource : std::uint8_t {
  ProviderReported,  // the provider stated the cost
  Computed,          // from the price table
  Estimated,
  Free,     // the call costs nothing (a local Ollama server)
  Unknown,  // no price known
};

constexpr auto json_enum(json::Tag<CostSource>) {
  return json::enumeration<CostSource>("provider_reported", "computed", "estimated", "free", "unknown");
}

struct NormalizedUsage {
  /// Prompt tokens neither read from nor written to a prompt cache.
  std::uint64_t input_tokens = 0;
  /// Prompt tokens read from a prompt cache.
  std::uint64_t cached_input_tokens = 0;
  /// Prompt tokens written to a cache that lives five minutes.
  std::uint64_t cache_write_5m_tokens = 0;
  /// Prompt tokens written to a cache that lives one hour.
  std::uint64_t cache_write_1h_tokens = 0;
  std::uint64_t output_tokens = 0;
  /// Generated tokens spent on reasoning.
  std::uint64_t reasoning_tokens = 0;
  /// Images sent with the call.
  std::uint32_t image_count = 0;
  /// USD; absent while no cost is known (written as null, never left out).
  std::optional<double> cost_usd{};
  CostSource cost_source = CostSource::Unknown;

  bool operator==(const NormalizedUsage&) const = default;
};

constexpr auto json_record(json::Tag<NormalizedUsage>) {
  using R = NormalizedUsage;
  return json::record<R>("struct NormalizedUsage", json::required("input_tokens", &R::input_tokens),
                         json::required("cached_input_tokens", &R::cached_input_tokens),
                         json::required("cache_write_5m_tokens", &R::cache_write_5m_tokens),
                         json::required("cache_write_1h_tokens", &R::cache_write_1h_tokens),
                         json::required("output_tokens", &R::output_tokens),
                         json::required("reasoning_tokens", &R::reasoning_tokens),
                         json::required("image_count", &R::image_count),
                         json::optional("cost_usd", &R::cost_usd),
                         json::required("cost_source", &R::cost_source));
}

}  // namespace tolvar::records

// The codecs are instantiated once, in records/usage.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct EnumCodec<records::CostSource>;
extern template struct RecordCodec<records::NormalizedUsage>;
}  // namespace tolvar::base::json
