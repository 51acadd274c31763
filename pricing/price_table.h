#pragma once
// PriceTable: every price the program knows — the built-in table compiled into the program and the
// OpenRouter catalogue converted from the cached model list — and the lookups over it.
//
// A table is a plain value. The process shares one as an immutable snapshot (SharedPriceTable,
// shared_price_table.h); only the catalogue part ever changes (set_openrouter_catalog replaces it and its
// fetch time together), and the built-in part is fixed for the life of the program.
//
//   PriceTable table = load_static_prices();
//   if (const records::ModelPrice* price = lookup_price(table, records::ProviderId::OpenAI, "gpt-5.4-mini"))
//     use(price->in, price->out);

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/describe.h"
#include "base/json/error.h"
#include "base/time/instant.h"
#include "records/model_caps.h"
#include "records/openrouter_cache.h"
#include "records/price.h"
#include "records/provider_id.h"

namespace tolvar::pricing {

namespace json = tolvar::base::json;

/// The unit of every rate of a price: USD per this many tokens.
inline constexpr double kTokensPerMillion = 1'000'000.0;

/// Prices by key, ordered by the bytes of the key.
using PriceMap = std::map<std::string, records::ModelPrice>;

/// The built-in table as the file static_prices.json holds it.
struct StaticTable {
  /// The date of the built-in prices, "2026-12-08".
  std::string asOf{};
  /// Keyed by provider id text, ":" and the provider's model id ("openai:gpt-5.4-mini").
  PriceMap models{};

  bool operator==(const StaticTable&) const = default;
};

// The file's other top-level members ("schema", "note") are not read.
constexpr auto json_record(json::Tag<StaticTable>) {
  using R = StaticTable;
  return json::record<R>("struct StaticTable", json::required("asOf", &R::asOf),
                         json::required("models", &R::models));
}

struct PriceTable {
  StaticTable static_table{};
  /// Keyed by the OpenRouter model id as listed ("vendor/model"); empty until a catalogue is set.
  PriceMap openrouter{};
  /// When the catalogue was fetched; absent until a catalogue is set.
  std::optional<base::time::UtcInstant> openrouter_fetched_at{};

  bool operator==(const PriceTable&) const = default;
};

/// Reads a built-in table text. Fails with the reading error and its position.
[[nodiscard]] std::expected<StaticTable, json::Error> parse_static_prices(std::string_view text);

/// A new table of the built-in prices, with no catalogue. The built-in text is part of the program, so
/// a text that does not read is a fault of the build: the process stops with "shipped
/// static_prices.json is valid: {reading error}".
[[nodiscard]] PriceTable load_static_prices();

/// Replaces the catalogue by the prices of `cache.models` (build_openrouter_prices) and the fetch time
/// by `cache.fetched_at`. A model missing from the new catalogue loses its price.
void set_openrouter_catalog(PriceTable& table, const records::OpenRouterCache& cache);

/// The price of `model` at `provider`, or null when none is known. OpenRouter models are looked up in
/// the catalogue by their exact id; every other provider's in the built-in table by
/// find_price_by_key("{provider}:{model}"). The pointer refers into `table` and lives as long as it.
[[nodiscard]] const records::ModelPrice* lookup_price(const PriceTable& table, records::ProviderId provider,
                                                      std::string_view model);

/// What the price of `model` at `provider` states about the model: its tool and image support and its
/// context window. Every member unknown when there is no price.
[[nodiscard]] records::ModelCaps model_caps(const PriceTable& table, records::ProviderId provider,
                                            std::string_view model);

/// The entry under `key`; failing that, the entry of the longest key K that `key` extends by "-" and
/// more (so "openai:gpt-5.4-mini-2026-03-05" finds "openai:gpt-5.4-mini", a dated snapshot of the
/// model, while "openai:gpt-5.4-mini2" finds nothing). Null when neither exists.
[[nodiscard]] const records::ModelPrice* find_price_by_key(const PriceMap& map, std::string_view key);

/// Every known price as list_models rows: the built-in entries in key order (source "static {asOf}";
/// an entry whose key does not start with a provider id and ":" is left out), then the catalogue
/// entries in id order (source "openrouter /models").
[[nodiscard]] std::vector<records::ModelListing> list_prices(const PriceTable& table);

}  // namespace tolvar::pricing

// The codecs are instantiated once, in pricing/price_table.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct RecordCodec<pricing::StaticTable>;
}  // namespace tolvar::base::json
