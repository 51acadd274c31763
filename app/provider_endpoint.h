#pragma once
// The provider clients of the settings and the stored keys: one ChatProvider for each enabled provider
// that has a key (Ollama needs none), at its configured or default base URL. Built anew for every run,
// connection test and catalogue refresh, so a key saved a moment ago is used at once.

#include <expected>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent-core/agent_config.h"
#include "app/app_state.h"
#include "records/provider_id.h"
#include "records/provider_settings.h"
#include "secrets/secret_string.h"

namespace tolvar::app {

/// The stored key of each provider; no value when none is stored or it could not be read.
using ProviderKeys = std::map<records::ProviderId, std::optional<secrets::SecretString>>;

/// The base URL a provider is reached at: its `base_url` setting when present and not blank (then as
/// written, untrimmed), else the provider's default.
[[nodiscard]] std::string endpoint_base_url(records::ProviderId provider,
                                            const records::ProviderSettings& settings);

/// Whether a key may be sent to `base_url`: refused for plain http to any host but this machine
/// (localhost, 127.0.0.0/8, ::1), where everyone on the way could read the key. Other URLs pass; one
/// that does not parse fails each request later, with the client's own text.
[[nodiscard]] std::expected<void, std::string> check_key_transport(records::ProviderId provider,
                                                                   std::string_view base_url);

/// Reads the key of each of the five providers, on the calling thread (the key store may block).
[[nodiscard]] ProviderKeys load_provider_keys(secrets::SecretBackend& secrets);

/// The providers in reach and the ones refused for their transport.
struct ProviderEndpoints {
  agent_core::ProviderMap providers{};
  /// A provider that would get its key over plain http to another machine, with the reason.
  std::map<records::ProviderId, std::string> refused{};
};

/// The clients of the settings in force: every enabled provider that has a stored key (an empty one
/// counts), and Ollama with or without one, each with a 15 s connect time-out and its attribution
/// setting. The keys are read in one job on the blocking pool; fails with the job's failure text when
/// it does not complete (or `token` stops first).
[[nodiscard]] std::expected<ProviderEndpoints, std::string> provider_endpoint(AppState& state,
                                                                              std::stop_token token = {});

}  // namespace tolvar::app
