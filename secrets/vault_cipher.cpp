/*
 * Encrypts and authenticates data with libsodium's XChaCha20-Poly1305 and fills buffers with
 * random bytes. unseal returns the text only for the key, nonce and associated data that seal was
 * given. Each of the three public functions goes through sodium_ready before its libsodium work.
 * The nonce comes from the caller, who must never use one twice with the same key.
 */
#include "secrets/vault_cipher.h"

#include <sodium.h>

#include <cassert>

namespace tolvar::secrets {
namespace {

// Ties the header's constants to libsodium's sizes, so a mismatch stops the build.
static_assert(kVaultNonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kVaultTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Chooses libsodium's fastest implementations and opens the random source; cheap once done, safe from
// any thread. It fails only where the system has no random source at all.
bool sodium_ready() {
  // sodium_init returns 0 the first time, 1 when it was done before and -1 on failure, so repeated
  // calls count as ready.
  return sodium_init() >= 0;
}

}  // namespace

std::expected<void, std::string> fill_random(std::span<unsigned char> out) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium could not be initialised"));
  randombytes_buf(out.data(), out.size());
  return {};
}

std::optional<std::vector<unsigned char>> seal(const SecretString& plaintext,
                                               std::span<const unsigned char> nonce,
                                               std::string_view associated_data, const SecretString& key) {
  // A precondition for the caller: libsodium gets bare pointers to nonce and key and cannot see
  // their lengths.
  assert(nonce.size() == kVaultNonceBytes && key.size() == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
  if (!sodium_ready()) return std::nullopt;
  // Ciphertext and tag share one buffer: 10 bytes of text need 10 + kVaultTagBytes, an empty text
  // the tag alone.
  std::vector<unsigned char> sealed(plaintext.size() + kVaultTagBytes);
  unsigned long long sealed_size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(
          sealed.data(), &sealed_size, plaintext.bytes(), plaintext.size(), bytes_of(associated_data),
          associated_data.size(), nullptr, nonce.data(), key.bytes()) != 0)
    return std::nullopt;
  sealed.resize(sealed_size);
  return sealed;
}

std::optional<SecretString> unseal(std::span<const unsigned char> sealed,
                                   std::span<const unsigned char> nonce, std::string_view associated_data,
                                   const SecretString& key) {
  assert(nonce.size() == kVaultNonceBytes && key.size() == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
  // Without the length test the subtraction below would wrap around for input shorter than a tag.
  // Input of exactly one tag passes and stands for an empty text.
  if (sealed.size() < kVaultTagBytes || !sodium_ready()) return std::nullopt;
  SecretString plaintext = SecretString::zeroed(sealed.size() - kVaultTagBytes);
  unsigned long long size = 0;
  // libsodium writes nothing into the output when the tag does not match.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &size, nullptr, sealed.data(),
                                                 sealed.size(), bytes_of(associated_data),
                                                 associated_data.size(), nonce.data(), key.bytes()) != 0)
    return std::nullopt;
  return plaintext;
}

}  // namespace tolvar::secrets
