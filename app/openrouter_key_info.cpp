#include "app/openrouter_key_info.h"

#include <utility>

#include <fmt/format.h>

#include "app/blocking_job.h"
#include "app/provider_endpoint.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/runtime/sleep.h"
#include "providers/error_classification.h"
#include "providers/http_failure.h"
#include "providers/openai_compat_provider.h"
#include "providers/provider_replies.h"
#include "providers/reply_lookup.h"
#include "records/provider_error.h"

namespace tolvar::app {

namespace {

std::optional<secrets::SecretString> read_key(secrets::SecretBackend& secrets) {
  auto key = secrets.get(secrets::provider_key_name(records::ProviderId::OpenRouter));
  if (!key) return std::nullopt;
  return std::move(*key);
}

// The exchange with OpenRouter's key endpoint, classified as a provider's lookups are.
std::expected<records::OpenRouterKeyInfo, records::ProviderErrorInfo> request_key_info(
    const providers::ProviderConfig& config, std::stop_token token) {
  std::vector<base::http::Header> headers{{"Authorization", fmt::format("Bearer {}", *config.api_key)}};
  if (config.attribution) {
    headers.push_back({"HTTP-Referer", std::string(providers::kAttributionReferer)});
    headers.push_back({"X-Title", std::string(providers::kAttributionTitle)});
  }
  auto reply = providers::fetch_lookup(providers::new_http_client(config),
                                       {.url = providers::join_url(config.base_url, "key"),
                                        .headers = std::move(headers),
                                        .max_body_bytes = providers::kMaxSmallReplyBodyBytes,
                                        .what = "key information body"},
                                       providers::StreamTiming{}, std::move(token));
  if (!reply) return std::unexpected(std::move(reply).error());
  if (reply->head.status < 200 || reply->head.status > 299)
    return std::unexpected(providers::classify_http_error(static_cast<std::uint16_t>(reply->head.status),
                                                          std::nullopt, reply->body));
  auto root = providers::parse_reply_body(reply->body);
  if (!root) return std::unexpected(std::move(root).error());
  auto info = providers::parse_openrouter_key_info(*root);
  if (!info)
    return std::unexpected(records::ProviderErrorInfo{.kind = records::ProviderErrorKind::Decode,
                                                      .message = "unexpected /key response"});
  return std::move(*info);
}

}  // namespace

std::optional<records::OpenRouterKeyInfo> fetch_openrouter_key_info(AppState& state, std::stop_token token) {
  const records::AppSettings settings = state.settings->snapshot();
  auto provider = settings.providers.find(records::ProviderId::OpenRouter);
  if (provider == settings.providers.end() || !provider->second.enabled) return std::nullopt;
  auto key = run_blocking(
      state.blocking_pool(), [secrets = state.keys.backend] { return read_key(*secrets); }, token);
  if (!key || !*key) return std::nullopt;

  std::string base_url = endpoint_base_url(records::ProviderId::OpenRouter, provider->second);
  // The runs leave OpenRouter out for the same reason, and say so.
  if (auto checked = check_key_transport(records::ProviderId::OpenRouter, base_url); !checked) {
    base::logger("app")->debug("OpenRouter /key not asked: {}", checked.error());
    return std::nullopt;
  }
  providers::ProviderConfig config{.base_url = std::move(base_url),
                                   .api_key = std::string((*key)->view()),
                                   .connect_timeout = kProviderConnectTimeout,
                                   .attribution = provider->second.attribution};
  auto info = request_key_info(config, std::move(token));
  if (!info) {
    base::logger("app")->debug("OpenRouter /key: {} {}", records::debug_name(info.error().kind),
                               info.error().message);
    return std::nullopt;
  }
  state.settings->budget_context()->with_lock([&](usage::BudgetContext& context) {
    context.openrouter_credit = info->limit && info->limit_remaining ? info->limit_remaining : std::nullopt;
  });
  state.key_info_cache.with_lock([&](std::optional<records::OpenRouterKeyInfo>& cached) { cached = *info; });
  state.app().emit("openrouter-key", base::json::to_json(*info));
  return std::move(*info);
}

std::optional<records::OpenRouterKeyInfo> openrouter_key_info(AppState& state, bool refresh,
                                                              std::stop_token token) {
  if (refresh) return fetch_openrouter_key_info(state, std::move(token));
  return state.key_info_cache.copy();
}

void key_info_refresh_task(AppState& state, std::stop_token token) {
  base::runtime::MonotonicClock& clock = *state.clocks().monotonic;
  while (base::runtime::sleep_for(clock, kKeyInfoRefreshPeriod, token)) {
    const std::optional<base::runtime::MonoTime> last = state.last_activity();
    if (!last) continue;
    const base::runtime::MonoTime now = clock.now();
    if (*last > now || now - *last < kActivityWindow) (void)fetch_openrouter_key_info(state, token);
  }
}

}  // namespace tolvar::app
