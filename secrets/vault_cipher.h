#pragma once
// The vault's cipher, XChaCha20-Poly1305 (libsodium's IETF construction), and its random source.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/secret_string.h"

namespace tolvar::secrets {

inline constexpr std::size_t kVaultNonceBytes = 24;
inline constexpr std::size_t kVaultTagBytes = 16;

/// Fills `out` from the system's cryptographic random source. Fails with the source's description.
[[nodiscard]] std::expected<void, std::string> fill_random(std::span<unsigned char> out);

/// The ciphertext of `plaintext` with the 16-byte tag appended; nullopt when encryption fails.
/// `key` has 32 bytes, `nonce` 24.
[[nodiscard]] std::optional<std::vector<unsigned char>> seal(const SecretString& plaintext,
                                                             std::span<const unsigned char> nonce,
                                                             std::string_view associated_data,
                                                             const SecretString& key);

/// The plaintext of `sealed` (ciphertext and tag); nullopt when the tag does not match: a wrong key, or
/// any change to the ciphertext, the tag, the nonce or the associated data.
[[nodiscard]] std::optional<SecretString> unseal(std::span<const unsigned char> sealed,
                                                 std::span<const unsigned char> nonce,
                                                 std::string_view associated_data, const SecretString& key);

}  // namespace tolvar::secrets
