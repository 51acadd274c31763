#include "app/provider_endpoint.h"

#include <chrono>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/blocking_job.h"
#include "base/net/url.h"
#include "base/text/white_space.h"
#include "base/try.h"
#include "providers/factory/build_provider.h"

namespace tolvar::app {

namespace {

namespace net = base::net;

// The text a run or a connection test gives for a provider whose key cannot be read.
std::string unreadable_key_reason(records::ProviderId provider, const secrets::SecretStoreError& error) {
  if (error.kind == secrets::SecretStoreError::Kind::Locked)
    return fmt::format(
        "provider {} cannot be used while the key vault is locked: unlock it in Settings, under \"Encrypted "
        "key file\"",
        records::provider_id_text(provider));
  return fmt::format("provider {} cannot be used: its key cannot be read: {}",
                     records::provider_id_text(provider), secrets::render_secret_error(error));
}

// How a provider is reached, given what reading its key gave: with the key; without one (only Ollama
// works so; `withheld` then says why a stored key stays here); or not at all (`left_out`), with a
// reason when there is more to say than that no key is stored.
struct KeyUse {
  std::optional<std::string> key{};
  std::optional<std::string> withheld{};
  bool left_out = false;
  std::optional<std::string> reason{};
};

KeyUse key_use(records::ProviderId provider, const KeyRead& read, std::string_view base_url) {
  const bool needs_key = provider != records::ProviderId::Ollama;
  // Ollama goes on without a key it cannot read: whether its server wants one shows when it answers.
  if (!read)
    return needs_key ? KeyUse{.left_out = true, .reason = unreadable_key_reason(provider, read.error())}
                     : KeyUse{};
  if (!*read) return KeyUse{.left_out = needs_key};
  if (auto checked = check_key_transport(provider, base_url); !checked) {
    if (needs_key)
      return KeyUse{.left_out = true,
                    .reason = fmt::format("provider {} cannot be used: {}",
                                          records::provider_id_text(provider), checked.error())};
    return KeyUse{.withheld = fmt::format("the stored key was not sent: {}", checked.error())};
  }
  return KeyUse{.key = std::string((*read)->view())};
}

// A provider reached without the key it has, because the key may not travel to its address: when its
// server refuses the call for want of a key, the refusal says why none was sent.
class KeyWithheldProvider final : public providers::ChatProvider {
 public:
  KeyWithheldProvider(std::shared_ptr<const providers::ChatProvider> inner, std::string note)
      : m_inner(std::move(inner)), m_note(std::move(note)) {}

  records::ProviderId provider_id() const override { return m_inner->provider_id(); }

  std::expected<std::vector<records::ModelInfo>, records::ProviderErrorInfo> fetch_models(
      std::stop_token token) const override {
    auto models = m_inner->fetch_models(std::move(token));
    if (!models) return std::unexpected(explained(std::move(models.error()), m_note));
    return models;
  }

  // The inner stream is read on a thread of the outer one, which passes every item on unchanged but a
  // refusal.
  providers::ChatStream stream_chat(providers::ChatRequest request, std::stop_token token) const override {
    return providers::ChatStream::spawn(
        [inner = m_inner->stream_chat(std::move(request), std::move(token)), note = m_note](
            base::runtime::Sender<providers::StreamItem> out, std::stop_token stop) mutable {
          while (std::optional<providers::StreamItem> item = inner.next(stop)) {
            if (auto* error = std::get_if<records::ProviderErrorInfo>(&*item))
              *item = providers::StreamItem(explained(std::move(*error), note));
            if (!out.send(std::move(*item), stop)) return;
          }
        });
  }

  bool is_openrouter() const override { return m_inner->is_openrouter(); }

  std::expected<std::optional<records::NormalizedUsage>, records::ProviderErrorInfo> generation_cost(
      std::string_view generation_id, std::stop_token token) const override {
    return m_inner->generation_cost(generation_id, std::move(token));
  }

 private:
  static records::ProviderErrorInfo explained(records::ProviderErrorInfo error, const std::string& note) {
    if (error.kind == records::ProviderErrorKind::Auth)
      error.message = fmt::format("{} ({})", error.message, note);
    return error;
  }

  std::shared_ptr<const providers::ChatProvider> m_inner;
  std::string m_note;
};

}  // namespace

std::string endpoint_base_url(records::ProviderId provider, const records::ProviderSettings& settings) {
  if (settings.base_url && !base::text::trim_white_space(*settings.base_url).empty())
    return *settings.base_url;
  return std::string(providers::default_base_url(provider));
}

std::expected<void, std::string> check_key_transport(records::ProviderId provider,
                                                     std::string_view base_url) {
  auto url = net::parse_url(base::text::trim_white_space(base_url));
  if (!url || url->scheme != "http" || !url->host || net::is_this_machine(*url->host)) return {};
  return std::unexpected(fmt::format(
      "the {} key would travel unencrypted over plain http to {}; use an https address, or http only to this "
      "machine",
      records::provider_id_text(provider), base_url));
}

ProviderKeys load_provider_keys(secrets::SecretBackend& secrets) {
  ProviderKeys keys;
  for (records::ProviderId provider : records::kAllProviders)
    keys.insert_or_assign(provider, secrets.get(secrets::provider_key_name(provider)));
  return keys;
}

std::expected<ProviderEndpoints, std::string> provider_endpoint(const ProviderSources& sources,
                                                                std::stop_token token) {
  const records::AppSettings settings = sources.settings.snapshot();
  auto keys = TRY(run_blocking(
      sources.pool, [secrets = sources.keys] { return load_provider_keys(*secrets); }, token));

  ProviderEndpoints endpoints;
  for (const auto& [provider, provider_settings] : settings.providers) {
    if (!provider_settings.enabled) continue;
    std::string base_url = endpoint_base_url(provider, provider_settings);
    KeyUse use = key_use(provider, keys.at(provider), base_url);
    if (use.left_out) {
      if (use.reason) endpoints.unavailable[provider] = std::move(*use.reason);
      continue;
    }
    providers::ProviderConfig config{.base_url = std::move(base_url),
                                     .api_key = std::move(use.key),
                                     .connect_timeout = kProviderConnectTimeout,
                                     .attribution = provider_settings.attribution};
    std::shared_ptr<const providers::ChatProvider> client =
        providers::build_provider(provider, std::move(config));
    if (use.withheld)
      client = std::make_shared<KeyWithheldProvider>(std::move(client), std::move(*use.withheld));
    endpoints.providers[provider] = std::move(client);
  }
  return endpoints;
}

}  // namespace tolvar::app
