#pragma once
// The bodies of the model, usage and connection commands: list_models, refresh_openrouter_models,
// test_connection, usage_summary and daily_costs.

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/provider_endpoint.h"
#include "app/settings_service.h"
#include "base/runtime/clock.h"
#include "pricing/shared_price_table.h"
#include "records/price.h"
#include "records/provider_id.h"
#include "records/usage_summary.h"
#include "storage/local_store.h"

namespace tolvar::app {

/// What the model, usage and connection commands use: the provider clients' sources, the store, the
/// price table, the settings (for the budgets) and the clock.
struct ModelServices {
  ProviderSources providers;
  storage::LocalStore& store;
  pricing::SharedPriceTable& prices;
  const SettingsService& settings;
  base::runtime::UtcClock& clock;
};

/// Every model of the price table with its price: the built-in entries, then the OpenRouter catalogue.
[[nodiscard]] std::vector<records::ModelListing> list_models(const ModelServices& services);

/// Fetches OpenRouter's model list, stores it as the cached catalogue (fetched at the instant before
/// the request) and puts it into the price table; answers how many models were listed. Fails with
/// "OpenRouter is disabled or has no key", the refusal of a plain-http address, the provider error's
/// message or the store's text; the price table changes only after the catalogue is stored.
[[nodiscard]] std::expected<std::uint64_t, std::string> refresh_openrouter_models(
    const ModelServices& services, std::stop_token token = {});

/// Asks `provider` for its model list and answers how many models it listed; changes nothing. Fails
/// with "provider disabled or no key stored", the refusal of a plain-http address, or "{kind}: {message}"
/// with the error kind's name ("Auth: invalid key").
[[nodiscard]] std::expected<std::uint64_t, std::string> test_connection(const ModelServices& services,
                                                                        records::ProviderId provider,
                                                                        std::stop_token token = {});

/// The usage of the message (only with `last_message_id`), the run (only with a run id), the session,
/// the local day and the local month, against the budgets. Fails with "usage store: {}".
[[nodiscard]] std::expected<records::UsageSummary, std::string> usage_summary(
    const ModelServices& services, std::string_view session_id, std::optional<std::string> run_id,
    std::optional<std::string> last_message_id);

/// The cost and number of calls per UTC day over the last `days` × 24 hours (0 counts as 1, more than
/// 366 as 366), oldest day first. Fails with the store's text.
[[nodiscard]] std::expected<std::vector<records::DailyCost>, std::string> daily_costs(
    const ModelServices& services, std::uint32_t days);

}  // namespace tolvar::app
