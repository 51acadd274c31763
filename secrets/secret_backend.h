#pragma once
// SecretBackend: where the provider API keys are kept, behind one small interface with two
// implementations: the OS key store (CredentialManagerBackend) and the passphrase vault (PassphraseVault).
//
// Keys are stored under the names provider_key_name gives ("provider:openai", ...). A back end is held
// through a shared_ptr and may be called from any thread; get, set and remove may block on the OS key
// store, on disk and (in the vault) on each other, so the application calls them only on its blocking
// pool.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "records/provider_id.h"
#include "secrets/secret_store_error.h"
#include "secrets/secret_string.h"

namespace tolvar::secrets {

class SecretBackend {
 public:
  virtual ~SecretBackend() = default;

  /// The secret stored under `name`; nullopt when none is (which is not an error).
  [[nodiscard]] virtual std::expected<std::optional<SecretString>, SecretStoreError> get(
      std::string_view name) = 0;
  /// Creates or replaces the secret stored under `name`.
  [[nodiscard]] virtual std::expected<void, SecretStoreError> set(std::string_view name,
                                                                  const SecretString& value) = 0;
  /// Deletes the secret stored under `name`; deleting a name that holds nothing succeeds.
  [[nodiscard]] virtual std::expected<void, SecretStoreError> remove(std::string_view name) = 0;
  /// The fixed name of the back end, shown to the user as AppInfo's secrets_backend.
  virtual std::string_view backend_name() const = 0;
};

/// "provider:{id}": the name the key of `provider` is stored under, the only names ever stored.
[[nodiscard]] std::string provider_key_name(records::ProviderId provider);

}  // namespace tolvar::secrets
