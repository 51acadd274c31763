#pragma once
// The bodies of the key and vault commands: set_api_key, delete_api_key, key_status, vault_status and
// unlock_vault. Keys reach the key store only through jobs on the blocking pool, and never travel
// back: the most a command answers is a KeyPresence.

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/key_info_refresh.h"
#include "base/runtime/blocking_pool.h"
#include "base/runtime/synchronized.h"
#include "fallback/fallback_state.h"
#include "records/key_status.h"
#include "records/provider_id.h"
#include "secrets/secret_store.h"
#include "secrets/secret_string.h"

namespace tolvar::app {

/// What the key commands use: the key store (with the vault when it is one), the blocking pool its jobs
/// run on, the fallback state whose cool-downs a new key clears, and the refreshes of the OpenRouter key
/// information, which a new OpenRouter key makes ask again.
struct KeyServices {
  const secrets::SecretStore& keys;
  base::runtime::BlockingPool& pool;
  base::runtime::Synchronized<fallback::FallbackState>& fallback;
  KeyInfoRefresh& key_info;
};

/// Stores `key` trimmed of white space as the provider's key and answers what is stored then. A new
/// key is a new chance: the provider's cool-downs of earlier failures (a refused key, spent credit) are
/// forgotten, and a fetch of the OpenRouter key information under way (with the key before) gives way
/// to one with this key. Fails with "empty key" for a blank key, or the key store's text.
[[nodiscard]] std::expected<records::KeyPresence, std::string> set_api_key(const KeyServices& services,
                                                                           records::ProviderId provider,
                                                                           secrets::SecretString key,
                                                                           std::stop_token token = {});

/// Deletes the provider's key (deleting none succeeds) and forgets the provider's cool-downs, as a new
/// key does. Fails with the key store's text.
[[nodiscard]] std::expected<void, std::string> delete_api_key(const KeyServices& services,
                                                              records::ProviderId provider,
                                                              std::stop_token token = {});

/// What is stored for each of the five providers, in ProviderId order. Fails with the key store's text
/// of the first provider whose key cannot be read.
[[nodiscard]] std::expected<records::KeyStatus, std::string> key_status(const KeyServices& services,
                                                                        std::stop_token token = {});

/// The vault's state; none when the OS key store is in use.
[[nodiscard]] std::optional<records::VaultState> vault_status(const KeyServices& services);

/// Unlocks the vault with `passphrase` as typed (creating the vault file when there is none) and answers
/// its state. Fails with "the OS keychain is in use; there is no vault to unlock" or the vault's text.
[[nodiscard]] std::expected<records::VaultState, std::string> unlock_vault(const KeyServices& services,
                                                                           secrets::SecretString passphrase,
                                                                           std::stop_token token = {});

}  // namespace tolvar::app
