/*
 * Runs the key and vault commands against the secret store. Work that reads or writes keys, or
 * unlocks the vault, goes to the blocking pool as a job that captures its own handle and turns
 * store errors into text; the TRY around it passes on a failure of run_blocking itself. Once a key
 * is stored or removed, key_changed() clears the provider's cool-downs and, for OpenRouter, has a
 * running key information fetch start over. vault_status() alone asks without a job.
 */
#include "app/key_commands.h"

#include <utility>

#include "app/blocking_job.h"
#include "base/text/white_space.h"
#include "base/try.h"
#include "secrets/key_status.h"
#include "secrets/secret_store_error.h"

namespace tolvar::app {

namespace {

// Whether the key was stored, and what reading it back gave.
using StoreKeyResult = std::pair<bool, std::expected<records::KeyPresence, std::string>>;

// Cool-downs record what went wrong with the old key (refused, out of credit); with another key they
// would keep the provider out of the chain for nothing. What OpenRouter says of the old key is no
// answer for the new one.
void key_changed(const KeyServices& services, records::ProviderId provider) {
  // The colon closes the provider's id, so an id that happens to begin a longer one does not clear
  // the other provider's model cool-downs.
  const std::string prefix = std::string(records::provider_id_text(provider)) + ":";
  services.fallback.with_lock([&](fallback::FallbackState& fallback) {
    fallback.provider_cooldowns.erase(provider);
    std::erase_if(fallback.model_cooldowns,
                  [&](const auto& entry) { return entry.first.starts_with(prefix); });
  });
  // Runs with the fallback lock released, and callers get here only after the store has changed: a
  // fetch run again any sooner could still read the old key.
  if (provider == records::ProviderId::OpenRouter) services.key_info.key_changed();
}

}  // namespace

std::expected<records::KeyPresence, std::string> set_api_key(const KeyServices& services,
                                                             records::ProviderId provider,
                                                             secrets::SecretString key,
                                                             std::stop_token token) {
  // A view into `key`, which therefore has to stay alive until the job's capture has copied the
  // text.
  std::string_view trimmed = base::text::trim_white_space(key.view());
  if (trimmed.empty()) return std::unexpected("empty key");
  auto [stored, presence] = TRY(run_blocking(
      services.pool,
      [secrets = services.keys.backend, provider,
       value = secrets::SecretString(trimmed)]() -> StoreKeyResult {
        const std::string name = secrets::provider_key_name(provider);
        // A failed write reports false, and the cool-downs are then left alone.
        if (auto stored = secrets->set(name, value); !stored)
          return {false, std::unexpected(secrets::render_secret_error(stored.error()))};
        auto presence = secrets::key_status_of(*secrets, name);
        if (!presence) return {true, std::unexpected(secrets::render_secret_error(presence.error()))};
        return {true, *presence};
      },
      std::move(token)));
  // Also when reading it back failed: the key is stored all the same.
  if (stored) key_changed(services, provider);
  return presence;
}

std::expected<void, std::string> delete_api_key(const KeyServices& services, records::ProviderId provider,
                                                std::stop_token token) {
  // There are two layers of failure: this TRY unwraps the pool's result, and `deleted` is still
  // the job's own expected.
  auto deleted = TRY(run_blocking(
      services.pool,
      [secrets = services.keys.backend, provider]() -> std::expected<void, std::string> {
        if (auto removed = secrets->remove(secrets::provider_key_name(provider)); !removed)
          return std::unexpected(secrets::render_secret_error(removed.error()));
        return {};
      },
      std::move(token)));
  // Returns the store's error before key_changed() is reached, so a failed removal clears no
  // cool-downs.
  TRY(deleted);
  key_changed(services, provider);
  return {};
}

std::expected<records::KeyStatus, std::string> key_status(const KeyServices& services,
                                                          std::stop_token token) {
  return TRY(run_blocking(
      services.pool,
      [secrets = services.keys.backend]() -> std::expected<records::KeyStatus, std::string> {
        records::KeyStatus status;
        for (records::ProviderId provider : records::kAllProviders) {
          auto presence = secrets::key_status_of(*secrets, secrets::provider_key_name(provider));
          // One unreadable key ends the job with its error and drops the statuses gathered before
          // it.
          if (!presence) return std::unexpected(secrets::render_secret_error(presence.error()));
          status[provider] = std::move(*presence);
        }
        return status;
      },
      std::move(token)));
}

std::optional<records::VaultState> vault_status(const KeyServices& services) {
  if (!services.keys.vault) return std::nullopt;
  return services.keys.vault->vault_state();
}

std::expected<records::VaultState, std::string> unlock_vault(const KeyServices& services,
                                                             secrets::SecretString passphrase,
                                                             std::stop_token token) {
  // Tested before the job is made, because the job calls through `vault` without a check.
  if (!services.keys.vault) return std::unexpected("the OS keychain is in use; there is no vault to unlock");
  return TRY(run_blocking(
      services.pool,
      [vault = services.keys.vault,
       passphrase = std::move(passphrase)]() -> std::expected<records::VaultState, std::string> {
        if (auto unlocked = vault->unlock_vault_with(passphrase); !unlocked)
          return std::unexpected(secrets::render_secret_error(unlocked.error()));
        // Read in the same job right after the unlock, so the caller needs no second call to learn
        // the state.
        return vault->vault_state();
      },
      std::move(token)));
}

}  // namespace tolvar::app
