#pragma once
// The provider clients of the settings and the stored keys: one ChatProvider for each enabled provider
// that has a key (Ollama needs none), at its configured or default base URL. Built anew for every run,
// connection test and catalogue refresh, so a key saved a moment ago is used at once.
//
// A key travels over plain http only to this machine (localhost, 127.0.0.0/8, ::1): on the way to any
// other host everyone could read it. A hosted provider whose key would go that way is left out, with
// that reason; Ollama, which works without a key, is reached without it, and a refusal of its server
// then says why the key was not sent.

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent-core/agent_config.h"
#include "app/settings_service.h"
#include "base/runtime/blocking_pool.h"
#include "records/provider_id.h"
#include "records/provider_settings.h"
#include "secrets/secret_backend.h"
#include "secrets/secret_store_error.h"
#include "secrets/secret_string.h"

namespace tolvar::app {

/// How long a provider client of the application waits for its connection.
inline constexpr std::chrono::seconds kProviderConnectTimeout{15};

/// What reading one provider's key gave: the key, nothing stored, or the key store's failure.
using KeyRead = std::expected<std::optional<secrets::SecretString>, secrets::SecretStoreError>;
/// The key read of each of the five providers.
using ProviderKeys = std::map<records::ProviderId, KeyRead>;

/// The base URL a provider is reached at: its `base_url` setting when present and not blank (then as
/// written, untrimmed), else the provider's default.
[[nodiscard]] std::string endpoint_base_url(records::ProviderId provider,
                                            const records::ProviderSettings& settings);

/// Whether a key may be sent to `base_url`: refused for plain http to any host but this machine. Other
/// URLs pass; one that does not parse fails each request later, with the client's own text. The
/// refusal: "the {provider} key would travel unencrypted over plain http to {url}; use an https
/// address, or http only to this machine".
[[nodiscard]] std::expected<void, std::string> check_key_transport(records::ProviderId provider,
                                                                   std::string_view base_url);

/// Reads the key of each of the five providers, on the calling thread (the key store may block).
[[nodiscard]] ProviderKeys load_provider_keys(secrets::SecretBackend& secrets);

/// The providers in reach, and the enabled ones out of reach for another reason than a missing key.
struct ProviderEndpoints {
  agent_core::ProviderMap providers{};
  /// The text a run or a connection test gives for the provider: "provider {} cannot be used while
  /// the key vault is locked: unlock it in Settings, under \"Encrypted key file\"", "provider {} cannot
  /// be used: its key cannot be read: {key store's text}", or "provider {} cannot be used: {the
  /// transport refusal}".
  std::map<records::ProviderId, std::string> unavailable{};
};

/// Where the clients come from: the settings in force, the key store, and the blocking pool the keys
/// are read on.
struct ProviderSources {
  const SettingsService& settings;
  std::shared_ptr<secrets::SecretBackend> keys;
  base::runtime::BlockingPool& pool;
};

/// The clients of the settings in force: every enabled provider that has a stored key (an empty one
/// counts) which may travel to its base URL, and Ollama with its key, or without it when the key cannot
/// be read or may not travel there. Each has kProviderConnectTimeout and its attribution setting. The
/// keys are read in one job on the blocking pool; fails with the job's failure text when it does not
/// complete (or `token` stops first).
[[nodiscard]] std::expected<ProviderEndpoints, std::string> provider_endpoint(const ProviderSources& sources,
                                                                              std::stop_token token = {});

}  // namespace tolvar::app
