#pragma once
// ModelPrice: one model's prices in USD per million tokens, with image and request charges, the tiers
// that override them and what is known of the model's limits; PriceTier: one override; ModelListing:
// one row of the list_models reply. Read from the built-in price table and the cached catalog.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/describe.h"
#include "base/json/null_as_default.h"
#include "records/provider_id.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

/// A price that replaces the base price from a prompt size on or within a UTC time window. Every
/// member is optional; the window's ends are left out of the JSON form when absent, the others are
/// written as null.
struct PriceTier {
  /// The tier applies from this prompt size on.
  std::optional<std::uint64_t> min_prompt_tokens{};
  /// The UTC time window, "hh:mm" texts.
  std::optional<std::string> utc_start{};
  std::optional<std::string> utc_end{};
  std::optional<double> in{};
  std::optional<double> out{};
  std::optional<double> cached_in{};
  std::optional<double> cache_write_5m{};

  bool operator==(const PriceTier&) const = default;
};

constexpr auto json_record(json::Tag<PriceTier>) {
  using R = PriceTier;
  return json::record<R>("struct PriceTier", json::optional("min_prompt_tokens", &R::min_prompt_tokens),
                         json::optional("utc_start", &R::utc_start).omitted_when_absent(),
                         json::optional("utc_end", &R::utc_end).omitted_when_absent(),
                         json::optional("in", &R::in), json::optional("out", &R::out),
                         json::optional("cached_in", &R::cached_in),
                         json::optional("cache_write_5m", &R::cache_write_5m));
}

struct ModelPrice {
  double in = 0;
  double out = 0;
  std::optional<double> cached_in{};
  std::optional<double> cache_write_5m{};
  std::optional<double> cache_write_1h{};
  /// The cached-input price as a share of the input price.
  std::optional<double> cache_read_ratio{};
  /// USD per image.
  std::optional<double> per_image{};
  /// USD per request.
  std::optional<double> per_request{};
  /// Overriding prices, applied in list order; missing or null reads as none.
  std::vector<PriceTier> tiers{};
  /// The context window in tokens.
  std::optional<std::uint64_t> context{};
  /// The output limit in tokens.
  std::optional<std::uint64_t> max_out{};
  /// Whether the model supports tool calls.
  std::optional<bool> tools{};
  /// Whether the model accepts images.
  std::optional<bool> vision{};

  bool operator==(const ModelPrice&) const = default;
};

constexpr auto json_record(json::Tag<ModelPrice>) {
  using R = ModelPrice;
  return json::record<R>(
      "struct ModelPrice", json::required("in", &R::in), json::required("out", &R::out),
      json::optional("cached_in", &R::cached_in), json::optional("cache_write_5m", &R::cache_write_5m),
      json::optional("cache_write_1h", &R::cache_write_1h),
      json::optional("cache_read_ratio", &R::cache_read_ratio), json::optional("per_image", &R::per_image),
      json::optional("per_request", &R::per_request),
      json::defaulted("tiers", &R::tiers).as<json::NullAsDefault<std::vector<PriceTier>>>(),
      json::optional("context", &R::context), json::optional("max_out", &R::max_out),
      json::optional("tools", &R::tools), json::optional("vision", &R::vision));
}

struct ModelListing {
  ProviderId provider = ProviderId::OpenRouter;
  /// The model id.
  std::string model{};
  ModelPrice price{};
  /// Where the price comes from.
  std::string source{};

  bool operator==(const ModelListing&) const = default;
};

constexpr auto json_record(json::Tag<ModelListing>) {
  using R = ModelListing;
  return json::record<R>("struct ModelListing", json::required("provider", &R::provider),
                         json::required("model", &R::model), json::required("price", &R::price),
                         json::required("source", &R::source));
}

}  // namespace tolvar::records

// The codecs are instantiated once, in records/price.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct RecordCodec<records::PriceTier>;
extern template struct RecordCodec<records::ModelPrice>;
extern template struct RecordCodec<records::ModelListing>;
}  // namespace tolvar::base::json
