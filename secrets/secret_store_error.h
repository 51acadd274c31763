#pragma once
// SecretStoreError: a failed key-store operation, and the text the user sees for it.

#include <string>
#include <string_view>

namespace tolvar::secrets {

/// What a locked vault answers every read and write.
inline constexpr std::string_view kLockedMessage = "the key vault is locked: enter its passphrase";

struct SecretStoreError {
  enum class Kind {
    /// The key store cannot be used now: its file cannot be read, or there is no vault yet to store in.
    Unavailable,
    /// The vault holds keys but is locked until its passphrase is entered; shown as Unavailable is.
    Locked,
    /// Every other failure: the OS key store's own errors, and the vault's format, passphrase,
    /// key-derivation, random-source and write failures.
    Backend,
  };

  Kind kind = Kind::Backend;
  std::string message;

  static SecretStoreError unavailable(std::string message) { return {Kind::Unavailable, std::move(message)}; }
  /// Locked, with the one text a locked vault gives.
  static SecretStoreError locked() { return {Kind::Locked, std::string(kLockedMessage)}; }
  static SecretStoreError backend(std::string message) { return {Kind::Backend, std::move(message)}; }

  bool operator==(const SecretStoreError&) const = default;
};

/// "secret backend unavailable: {message}" or "secret backend error: {message}": the whole error as the
/// key commands report it.
[[nodiscard]] std::string render_secret_error(const SecretStoreError& error);

}  // namespace tolvar::secrets
