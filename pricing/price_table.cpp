/*
 * Loads the built-in prices, swaps in the OpenRouter catalogue and answers lookups over the two
 * maps. The provider decides which map is asked: OpenRouter ids go to the catalogue by exact
 * match, others to the built-in map under a "provider:model" key with a fallback to a shorter
 * dashed key. Capabilities are derived from the same lookup, and the listing walks both maps in
 * key order.
 */
#include "pricing/price_table.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/json/json.h"
#include "pricing/openrouter_prices.h"
#include "pricing/static_prices_text.h"

namespace tolvar::pricing {
namespace {

// The map's default ordering compares `std::string` only, so the view is copied into a string for
// the search.
const records::ModelPrice* find_exact(const PriceMap& map, std::string_view key) {
  auto found = map.find(std::string(key));
  return found == map.end() ? nullptr : &found->second;
}

}  // namespace

std::expected<StaticTable, json::Error> parse_static_prices(std::string_view text) {
  return json::from_stored<StaticTable>(text);
}

PriceTable load_static_prices() {
  auto table = parse_static_prices(static_prices_text());
  if (!table) {
    // The text is compiled in and checked by the tests, so this is a broken build, not bad user data.
    fmt::print(stderr, "shipped static_prices.json is valid: {}\n", table.error().text());
    std::abort();
  }
  return PriceTable{
      .static_table = std::move(*table), .openrouter = {}, .openrouter_fetched_at = std::nullopt};
}

void set_openrouter_catalog(PriceTable& table, const records::OpenRouterCache& cache) {
  // Assigns a new map over the old one, so pointers that `lookup_price` gave into the previous
  // catalogue are invalid afterwards; those into the built-in table stay valid.
  table.openrouter = build_openrouter_prices(cache.models);
  table.openrouter_fetched_at = cache.fetched_at;
}

const records::ModelPrice* lookup_price(const PriceTable& table, records::ProviderId provider,
                                        std::string_view model) {
  // OpenRouter ids name one exact catalogue entry; a dated-suffix match could pick another vendor's model.
  if (provider == records::ProviderId::OpenRouter) return find_exact(table.openrouter, model);
  return find_price_by_key(table.static_table.models,
                           fmt::format("{}:{}", records::provider_id_text(provider), model));
}

records::ModelCaps model_caps(const PriceTable& table, records::ProviderId provider, std::string_view model) {
  // Goes through the same lookup as prices do, so a dated model id reports the capabilities of the
  // entry it falls back to.
  const records::ModelPrice* price = lookup_price(table, provider, model);
  if (price == nullptr) return {};
  return {.tools = price->tools, .vision = price->vision, .context = price->context};
}

const records::ModelPrice* find_price_by_key(const PriceMap& map, std::string_view key) {
  if (const records::ModelPrice* exact = find_exact(map, key)) return exact;
  const records::ModelPrice* best = nullptr;
  std::size_t best_length = 0;
  for (const auto& [candidate, price] : map) {
    // The strict size comparison comes first so that `key[candidate.size()]` exists. For the key
    // "openai:gpt-5.4-mini2" the candidate "openai:gpt-5.4-mini" is a prefix, but the next
    // character is "2" and not "-", so it is refused.
    bool extends =
        candidate.size() < key.size() && key.starts_with(candidate) && key[candidate.size()] == '-';
    if (extends && (best == nullptr || candidate.size() > best_length)) {
      best = &price;
      best_length = candidate.size();
    }
  }
  return best;
}

std::vector<records::ModelListing> list_prices(const PriceTable& table) {
  std::vector<records::ModelListing> rows;
  rows.reserve(table.static_table.models.size() + table.openrouter.size());
  const std::string static_source = fmt::format("static {}", table.static_table.asOf);
  for (const auto& [key, price] : table.static_table.models) {
    // Splits at the first colon only: "ollama:llama:8b" gives the provider "ollama" and the model
    // "llama:8b".
    std::size_t colon = key.find(':');
    if (colon == std::string::npos) continue;
    std::optional<records::ProviderId> provider =
        records::parse_provider_id(std::string_view(key).substr(0, colon));
    if (!provider) continue;
    rows.push_back(
        {.provider = *provider, .model = key.substr(colon + 1), .price = price, .source = static_source});
  }
  for (const auto& [id, price] : table.openrouter)
    rows.push_back({.provider = records::ProviderId::OpenRouter,
                    .model = id,
                    .price = price,
                    .source = "openrouter /models"});
  return rows;
}

}  // namespace tolvar::pricing

namespace tolvar::base::json {
// Supplies the one definition that the header's `extern template` promises; without it, code that
// uses this codec would fail to link.
template struct RecordCodec<pricing::StaticTable>;
}  // namespace tolvar::base::json
