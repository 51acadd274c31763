/*
 * Asks OpenRouter what the stored key has used and hands a good answer to the budget context, the
 * cached copy and the front end. Run ends, explicit checks and the periodic task go through the
 * shared key_info_refresh, giving it the present address and a closure that does the fetch. A
 * fetch that fails at any step answers none and leaves the earlier credit and copy in place.
 */
#include "app/openrouter_key_info.h"

#include <utility>

#include <fmt/format.h>

#include "app/blocking_job.h"
#include "app/provider_endpoint.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/runtime/sleep.h"
#include "providers/openai_compat/openrouter_key.h"
#include "records/provider_error.h"

namespace tolvar::app {

namespace {

// A backend error is turned into none, so the caller treats a failed read like an absent key.
std::optional<secrets::SecretString> read_key(secrets::SecretBackend& secrets) {
  auto key = secrets.get(secrets::provider_key_name(records::ProviderId::OpenRouter));
  if (!key) return std::nullopt;
  return std::move(*key);
}

}  // namespace

std::optional<records::OpenRouterKeyInfo> fetch_openrouter_key_info(AppState& state, std::stop_token token) {
  // One copy of the settings supplies the enabled flag, address and attribution, so a save midway
  // cannot mix old and new. It must outlive `provider`, which points into it.
  const records::AppSettings settings = state.settings->snapshot();
  auto provider = settings.providers.find(records::ProviderId::OpenRouter);
  if (provider == settings.providers.end() || !provider->second.enabled) return std::nullopt;
  auto key = run_blocking(
      state.blocking_pool(), [secrets = state.keys.backend] { return read_key(*secrets); }, token);
  // Two layers: the outer is empty when the blocking job gave no result, the inner when read_key
  // found no key.
  if (!key || !*key) return std::nullopt;

  std::string base_url = endpoint_base_url(records::ProviderId::OpenRouter, provider->second);
  // The runs leave OpenRouter out for the same reason, and say so.
  if (auto checked = check_key_transport(records::ProviderId::OpenRouter, base_url); !checked) {
    base::logger("app")->debug("OpenRouter /key not asked: {}", checked.error());
    return std::nullopt;
  }
  // The key is copied into the request's config only after the transport check has passed for this
  // same address.
  providers::ProviderConfig config{.base_url = std::move(base_url),
                                   .api_key = std::string((*key)->view()),
                                   .connect_timeout = kProviderConnectTimeout,
                                   .attribution = provider->second.attribution};
  auto info = providers::fetch_openrouter_key_info(config, std::move(token));
  if (!info) {
    base::logger("app")->debug("OpenRouter /key: {} {}", records::debug_name(info.error().kind),
                               info.error().message);
    return std::nullopt;
  }
  // Credit needs both a limit and a remainder: limit 10 with 7.5 left stores 7.5, while a null
  // limit clears a 7.5 stored earlier.
  state.settings->budget_context()->with_lock([&](usage::BudgetContext& context) {
    context.openrouter_credit = info->limit && info->limit_remaining ? info->limit_remaining : std::nullopt;
  });
  // Replaced before the event goes out, so a listener that reads the cached copy in response does
  // not find the previous one.
  state.key_info_cache.with_lock([&](std::optional<records::OpenRouterKeyInfo>& cached) { cached = *info; });
  state.app().emit("openrouter-key", base::json::to_json(*info));
  return std::move(*info);
}

namespace {

// Where a fetch asks now: OpenRouter's base URL, or nothing while OpenRouter is disabled (a fetch then
// asks nothing). A save of the settings that changes it makes the fetch under way one for the address
// before.
std::string key_info_address(const AppState& state) {
  const records::AppSettings settings = state.settings->snapshot();
  auto provider = settings.providers.find(records::ProviderId::OpenRouter);
  // The same test as in fetch_openrouter_key_info; if the two diverged, a fetch would be filed
  // under an address it does not ask.
  if (provider == settings.providers.end() || !provider->second.enabled) return {};
  return endpoint_base_url(records::ProviderId::OpenRouter, provider->second);
}

// The closure refers to `state`, which must outlive the fetch, and reads the settings when it
// runs, not when it is made.
KeyInfoRefresh::Fetch fetch_of(AppState& state) {
  return [&state](std::stop_token token) { return fetch_openrouter_key_info(state, std::move(token)); };
}

}  // namespace

void request_key_info_refresh(AppState& state) {
  state.key_info_refresh.request(state.tasks(), key_info_address(state), fetch_of(state));
}

std::optional<records::OpenRouterKeyInfo> openrouter_key_info(AppState& state, bool refresh,
                                                              std::stop_token token) {
  if (refresh)
    return state.key_info_refresh.fetch_and_wait(state.tasks(), key_info_address(state), fetch_of(state),
                                                 std::move(token));
  return state.key_info_cache.copy();
}

std::string key_info_question(const AppState& state) {
  // A changed key turns "key 3 at X" into "key 4 at X"; a changed address alters the other half.
  return fmt::format("key {} at {}", state.key_info_refresh.key_version(), key_info_address(state));
}

void key_info_refresh_task(AppState& state, std::stop_token token) {
  base::runtime::MonotonicClock& clock = *state.clocks().monotonic;
  // Sleeps before the first look, so nothing is fetched at startup.
  while (base::runtime::sleep_for(clock, kKeyInfoRefreshPeriod, token)) {
    const std::optional<base::runtime::MonoTime> last = state.last_activity();
    if (!last) continue;
    const base::runtime::MonoTime now = clock.now();
    // The bound is strict: activity 500 s ago fetches, exactly 600 s ago does not. The answer is
    // dropped because the fetch has already stored and announced it; waiting for it means the next
    // period starts only afterwards.
    if (*last > now || now - *last < kActivityWindow)
      (void)state.key_info_refresh.fetch_and_wait(state.tasks(), key_info_address(state), fetch_of(state),
                                                  token);
  }
}

}  // namespace tolvar::app
