/*
 * Answers the model, usage and connection commands from the services handed in, keeping no state
 * of its own. Commands that talk to a provider first get its client through provider_in_reach and
 * then ask it for its models; the others read the price table or the store. Failures come back as
 * text. The catalogue refresh writes to the store first and then to the shared price table.
 */
#include "app/model_commands.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "app/provider_endpoint.h"
#include "base/time/local_offset.h"
#include "base/try.h"
#include "pricing/price_table.h"
#include "records/openrouter_cache.h"
#include "records/provider_error.h"
#include "usage/summary.h"
#include "usage/usage_context.h"

namespace tolvar::app {

namespace {

constexpr std::uint32_t kMaxDays = 366;

// The client of `provider` among those in reach, or the reason it is not: its key is locked away,
// unreadable or may not travel to its address, or `missing` (disabled, or no key).
std::expected<std::shared_ptr<const providers::ChatProvider>, std::string> provider_in_reach(
    const ModelServices& services, records::ProviderId provider, std::string_view missing,
    std::stop_token token) {
  ProviderEndpoints endpoints = TRY(provider_endpoint(services.providers, std::move(token)));
  // The specific reason is looked up first; a provider found in neither map gets the caller's
  // general `missing` text.
  if (auto reason = endpoints.unavailable.find(provider); reason != endpoints.unavailable.end())
    return std::unexpected(reason->second);
  auto found = endpoints.providers.find(provider);
  if (found == endpoints.providers.end()) return std::unexpected(std::string(missing));
  return found->second;
}

}  // namespace

std::vector<records::ModelListing> list_models(const ModelServices& services) {
  return pricing::list_prices(*services.prices.snapshot());
}

std::expected<std::uint64_t, std::string> refresh_openrouter_models(const ModelServices& services,
                                                                    std::stop_token token) {
  auto provider = TRY(provider_in_reach(services, records::ProviderId::OpenRouter,
                                        "OpenRouter is disabled or has no key", token));
  // The time is read before the request, so a reply that takes 20 s makes the catalogue look 20 s
  // older, not newer than its data.
  records::OpenRouterCache cache{.fetched_at = services.clock.now()};
  auto models = provider->fetch_models(token);
  if (!models) return std::unexpected(models.error().message);
  cache.models = std::move(*models);
  // A failed save returns with the price table as it was; in the other order the program could go
  // on with prices the store does not hold.
  if (auto saved = services.store.save_price_catalog(cache); !saved)
    return std::unexpected(saved.error().text());
  // Passed without std::move because the count is still read from `cache` below.
  services.prices.set_openrouter_catalog(cache);
  return cache.models.size();
}

std::expected<std::uint64_t, std::string> test_connection(const ModelServices& services,
                                                          records::ProviderId provider,
                                                          std::stop_token token) {
  auto client = TRY(provider_in_reach(services, provider, "provider disabled or no key stored", token));
  // An empty list is a success and answers 0.
  auto models = client->fetch_models(token);
  if (!models)
    return std::unexpected(
        fmt::format("{}: {}", records::debug_name(models.error().kind), models.error().message));
  return models->size();
}

std::expected<records::UsageSummary, std::string> usage_summary(const ModelServices& services,
                                                                std::string_view session_id,
                                                                std::optional<std::string> run_id,
                                                                std::optional<std::string> last_message_id) {
  // One reading serves the context and its offset; two could pair an instant with the offset of
  // another when local time shifts between them.
  const base::time::UtcInstant now = services.clock.now();
  usage::UsageContext context{.session_id = std::string(session_id),
                              .run_id = run_id.value_or(""),
                              .now = now,
                              .local_offset = base::time::local_utc_offset(now)};
  // Works on a copy, so budgets changed while the store is queried do not alter this summary.
  const std::vector<records::Budget> budgets = services.settings.budget_context()->copy().budgets;
  auto summary = usage::summarize_usage(budgets, services.store, context, last_message_id);
  if (!summary) return std::unexpected(summary.error().text());
  return std::move(*summary);
}

std::expected<std::vector<records::DailyCost>, std::string> daily_costs(const ModelServices& services,
                                                                        std::uint32_t days) {
  // 0 becomes 1 and 1000 becomes 366, which also keeps huge arguments out of the time subtraction
  // below.
  const std::uint32_t window = std::clamp<std::uint32_t>(days, 1, kMaxDays);
  // Counts back from the present instant, not from midnight: 1 day asked at 15:00 UTC starts at
  // 15:00 the day before and so touches two UTC days.
  const base::time::UtcInstant since = services.clock.now() - std::chrono::days(window);
  auto costs = services.store.query_daily_costs(since);
  if (!costs) return std::unexpected(costs.error().text());
  return std::move(*costs);
}

}  // namespace tolvar::app
