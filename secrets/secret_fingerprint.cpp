/*
 * Hashes a secret with libsodium's keyed generic hash and returns the digest as hex, using one key
 * shared by all calls.
 */
#include "secrets/secret_fingerprint.h"

#include <sodium.h>

#include <array>

#include "secrets/vault_cipher.h"

namespace tolvar::secrets {

namespace {

using FingerprintKey = std::array<unsigned char, crypto_generichash_KEYBYTES>;

// Drawn at the first use; a process without a random source gets no fingerprints.
const std::optional<FingerprintKey>& fingerprint_key() {
  // Static initialization runs this once even with concurrent first callers; a failed draw is kept
  // too, so later calls do not retry.
  static const std::optional<FingerprintKey> key = []() -> std::optional<FingerprintKey> {
    FingerprintKey drawn{};
    if (!fill_random(drawn)) return std::nullopt;
    return drawn;
  }();
  return key;
}

}  // namespace

std::optional<std::string> secret_fingerprint(std::string_view secret) {
  const std::optional<FingerprintKey>& key = fingerprint_key();
  if (!key) return std::nullopt;
  std::array<unsigned char, crypto_generichash_BYTES> hash{};
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(secret.data()),
                     secret.size(), key->data(), key->size());
  // Two digits per byte plus the NUL that sodium_bin2hex writes: 32 bytes need 65 chars, and the
  // returned string drops the last.
  std::array<char, hash.size() * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), hash.data(), hash.size());
  return std::string(hex.data(), hex.size() - 1);
}

}  // namespace tolvar::secrets
