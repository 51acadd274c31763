#pragma once
// The vault's key: Argon2id (RFC 9106, version 0x13) over the passphrase and the vault's salt.
//
// The parameters come from the vault file, which anyone may have edited, and the derivation runs before
// the file's authentication tag can be checked. So besides Argon2's own lower limits they have upper
// ones, wide enough for any sensible vault and low enough that a damaged or hostile file cannot take
// all the memory, minutes of time or hundreds of threads: at most 1 GiB, at most 64 passes and at most
// 4 GiB of memory passes in all, at most 16 lanes (one thread each).

#include <cstdint>
#include <expected>
#include <span>

#include "secrets/secret_store_error.h"
#include "secrets/secret_string.h"

namespace tolvar::secrets {

/// The Argon2id parameters stored in a vault file.
struct KdfParams {
  std::uint32_t m_kib = 0;  // memory, KiB
  std::uint32_t t = 0;      // passes
  std::uint32_t p = 0;      // lanes

  bool operator==(const KdfParams&) const = default;
};

/// What new vaults use: 64 MiB, 3 passes, 1 lane.
inline constexpr KdfParams kNewVaultKdf{.m_kib = 65536, .t = 3, .p = 1};

inline constexpr std::uint32_t kMaxKdfMemoryKib = 1u << 20;  // 1 GiB
inline constexpr std::uint32_t kMaxKdfPasses = 64;
inline constexpr std::uint64_t kMaxKdfMemoryPassesKib = 4ull << 20;  // m_kib × t: 4 GiB
inline constexpr std::uint32_t kMaxKdfLanes = 16;

inline constexpr std::size_t kVaultKeyBytes = 32;

/// The 32-byte key for `passphrase` (its UTF-8 bytes) and `salt`. Checks the parameters first, failing
/// with "kdf params: {}": "memory cost is too small" (m_kib below 8 or below 8 × p), "time cost is too
/// small" (t zero), "not enough threads" (p zero), "too many threads" (p of 2^24 or more, or above the
/// lane limit), "memory cost is too large", "time cost is too large" (above the limits above). A
/// failure of Argon2 itself, such as a salt shorter than 8 bytes, is "kdf: {}" with Argon2's text.
[[nodiscard]] std::expected<SecretString, SecretStoreError> derive_vault_key(
    const SecretString& passphrase, std::span<const unsigned char> salt, const KdfParams& params);

}  // namespace tolvar::secrets
