#pragma once
// SecretStoreError: a failed key-store operation, and the text the user sees for it.

#include <string>

namespace tolvar::secrets {

struct SecretStoreError {
  enum class Kind {
    /// The key store cannot be used now: the vault is locked or its file cannot be read.
    Unavailable,
    /// Every other failure: the OS key store's own errors, and the vault's format, passphrase,
    /// key-derivation, random-source and write failures.
    Backend,
  };

  Kind kind = Kind::Backend;
  std::string message;

  static SecretStoreError unavailable(std::string message) { return {Kind::Unavailable, std::move(message)}; }
  static SecretStoreError backend(std::string message) { return {Kind::Backend, std::move(message)}; }

  bool operator==(const SecretStoreError&) const = default;
};

/// "secret backend unavailable: {message}" or "secret backend error: {message}": the whole error as the
/// key commands report it.
[[nodiscard]] std::string render_secret_error(const SecretStoreError& error);

}  // namespace tolvar::secrets
