#pragma once
// CredentialManagerBackend: the API keys in the OS key store, one entry per key. On this platform the
// OS key store is the freedesktop Secret Service (gnome-keyring, for one), reached through libsecret.
//
// An entry is found by two attributes: "service", the application identifier "com.ostrel.tolvaragent",
// and "username", the key name ("provider:openai"). Its label is the user name, "." and the service
// name ("provider:openai.com.ostrel.tolvaragent"), and its secret is the key as text/plain. Entries are
// stored in the default collection. Entries made by another client with the same two attributes
// (`secret-tool store service com.ostrel.tolvaragent username provider:openai`) are found as well, and
// set deletes those that hold another secret, so a later get cannot return the old key.
//
// Every call goes to the Secret Service anew; nothing is cached and nothing is locked here: the
// service orders concurrent calls. Each call blocks until the service answers, which for a locked
// collection means until the user has answered the service's own unlock prompt. The service's error
// texts are returned as Backend errors, unchanged but for a failed store, which also names the way to
// the passphrase vault (start-up chose this store and keeps it).

#include <string_view>

#include "secrets/secret_backend.h"

namespace tolvar::secrets {

class CredentialManagerBackend final : public SecretBackend {
 public:
  static constexpr std::string_view kServiceName = "com.ostrel.tolvaragent";
  static constexpr std::string_view kBackendName = "secret-service";

  [[nodiscard]] std::expected<std::optional<SecretString>, SecretStoreError> get(
      std::string_view name) override;
  [[nodiscard]] std::expected<void, SecretStoreError> set(std::string_view name,
                                                          const SecretString& value) override;
  [[nodiscard]] std::expected<void, SecretStoreError> remove(std::string_view name) override;
  std::string_view backend_name() const override { return kBackendName; }
};

}  // namespace tolvar::secrets
