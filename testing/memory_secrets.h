#pragma once
// MemorySecrets: a key store in memory for tests of the code above the key store. It can be locked (every
// operation fails as a locked vault does) and made to fail its writes or its reads.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "secrets/secret_backend.h"

namespace tolvar::testing {

class MemorySecrets final : public secrets::SecretBackend {
 public:
  /// Every operation fails as a locked vault's does (SecretStoreError::locked()).
  void set_locked(bool locked);
  /// Every later set and remove fails with Backend `message`; nullopt lets them succeed again.
  void fail_writes(std::optional<std::string> message);
  /// Every later get fails with Backend `message`; nullopt lets it succeed again.
  void fail_reads(std::optional<std::string> message);

  /// The stored value under `name`, for checks.
  [[nodiscard]] std::optional<std::string> stored(std::string_view name) const;

  std::expected<std::optional<secrets::SecretString>, secrets::SecretStoreError> get(
      std::string_view name) override;
  std::expected<void, secrets::SecretStoreError> set(std::string_view name,
                                                     const secrets::SecretString& value) override;
  std::expected<void, secrets::SecretStoreError> remove(std::string_view name) override;
  std::string_view backend_name() const override { return "memory"; }

 private:
  std::expected<void, secrets::SecretStoreError> check_write() const;

  mutable std::mutex m_mutex;
  std::map<std::string, secrets::SecretString, std::less<>> m_values;
  bool m_locked = false;
  std::optional<std::string> m_write_failure;
  std::optional<std::string> m_read_failure;
};

}  // namespace tolvar::testing
