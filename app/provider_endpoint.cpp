#include "app/provider_endpoint.h"

#include <chrono>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/blocking_job.h"
#include "app/settings_store.h"
#include "base/text/white_space.h"
#include "base/try.h"
#include "providers/factory/build_provider.h"
#include "providers/openai_compat_provider.h"
#include "tools/web_fetch/url.h"

namespace tolvar::app {

namespace {

namespace wf = tools::web_fetch;

constexpr std::chrono::seconds kConnectTimeout{15};

bool is_local_machine(const wf::UrlHost& host) {
  switch (host.kind) {
    case wf::UrlHost::Kind::Domain:
      return host.name == "localhost" || host.name.ends_with(".localhost");
    case wf::UrlHost::Kind::Ipv4:
      return (std::get<wf::Ipv4Address>(*host.address).value >> 24) == 127;
    case wf::UrlHost::Kind::Ipv6: {
      const auto& pieces = std::get<wf::Ipv6Address>(*host.address).pieces;
      return pieces == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    }
    case wf::UrlHost::Kind::Opaque:
    case wf::UrlHost::Kind::Empty:
      return false;
  }
  return false;
}

}  // namespace

std::string endpoint_base_url(records::ProviderId provider, const records::ProviderSettings& settings) {
  if (settings.base_url && !base::text::trim_white_space(*settings.base_url).empty())
    return *settings.base_url;
  return std::string(providers::default_base_url(provider));
}

std::expected<void, std::string> check_key_transport(records::ProviderId provider,
                                                     std::string_view base_url) {
  auto url = wf::parse_url(base::text::trim_white_space(base_url));
  if (!url || url->scheme != "http" || !url->host || is_local_machine(*url->host)) return {};
  return std::unexpected(fmt::format(
      "the {} key would travel unencrypted over plain http to {}; use an https address, or http only to this "
      "machine",
      records::provider_id_text(provider), base_url));
}

ProviderKeys load_provider_keys(secrets::SecretBackend& secrets) {
  ProviderKeys keys;
  for (records::ProviderId provider : records::kAllProviders) {
    auto key = secrets.get(secrets::provider_key_name(provider));
    // A failed read (a locked vault) looks like no key: the provider is simply not in reach.
    keys[provider] = key ? std::move(*key) : std::nullopt;
  }
  return keys;
}

std::expected<ProviderEndpoints, std::string> provider_endpoint(AppState& state, std::stop_token token) {
  const records::AppSettings settings = settings_snapshot(state);
  auto keys = TRY(run_blocking(
      state, [secrets = state.secrets] { return load_provider_keys(*secrets); }, token));

  ProviderEndpoints endpoints;
  for (const auto& [provider, provider_settings] : settings.providers) {
    if (!provider_settings.enabled) continue;
    const std::optional<secrets::SecretString>& key = keys[provider];
    if (!key && provider != records::ProviderId::Ollama) continue;
    std::string base_url = endpoint_base_url(provider, provider_settings);
    if (key) {
      if (auto checked = check_key_transport(provider, base_url); !checked) {
        endpoints.refused[provider] = checked.error();
        continue;
      }
    }
    providers::ProviderConfig config{
        .base_url = std::move(base_url),
        .api_key = key ? std::optional<std::string>(std::string(key->view())) : std::nullopt,
        .connect_timeout = kConnectTimeout,
        .attribution = provider_settings.attribution};
    endpoints.providers[provider] = providers::build_provider(provider, std::move(config));
  }
  return endpoints;
}

}  // namespace tolvar::app
