#include "secrets/vault_kdf.h"

#include <argon2.h>

#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace tolvar::secrets {
namespace {

// The lane count at which Argon2 itself gives up.
constexpr std::uint32_t kArgon2LaneLimit = 1u << 24;

std::optional<std::string_view> parameter_fault(const KdfParams& k) {
  if (k.m_kib < 8 || static_cast<std::uint64_t>(k.m_kib) < 8ull * k.p) return "memory cost is too small";
  if (k.t == 0) return "time cost is too small";
  if (k.p == 0) return "not enough threads";
  if (k.p >= kArgon2LaneLimit) return "too many threads";
  if (k.m_kib > kMaxKdfMemoryKib) return "memory cost is too large";
  if (k.t > kMaxKdfPasses || static_cast<std::uint64_t>(k.m_kib) * k.t > kMaxKdfMemoryPassesKib)
    return "time cost is too large";
  if (k.p > kMaxKdfLanes) return "too many threads";
  return std::nullopt;
}

}  // namespace

std::expected<SecretString, SecretStoreError> derive_vault_key(const SecretString& passphrase,
                                                               std::span<const unsigned char> salt,
                                                               const KdfParams& params) {
  if (auto fault = parameter_fault(params))
    return std::unexpected(SecretStoreError::backend(fmt::format("kdf params: {}", *fault)));
  // The file's bound keeps its salt far below Argon2's 32-bit length.
  SecretString key = SecretString::zeroed(kVaultKeyBytes);
  argon2_context context{};
  context.out = key.data();
  context.outlen = static_cast<std::uint32_t>(key.size());
  // Argon2 only reads these two; it takes them through non-const pointers all the same.
  context.pwd = const_cast<unsigned char*>(passphrase.bytes());
  context.pwdlen = static_cast<std::uint32_t>(passphrase.size());
  context.salt = const_cast<unsigned char*>(salt.data());
  context.saltlen = static_cast<std::uint32_t>(salt.size());
  context.t_cost = params.t;
  context.m_cost = params.m_kib;
  context.lanes = params.p;
  context.threads = params.p;
  context.version = ARGON2_VERSION_13;
  context.flags = ARGON2_DEFAULT_FLAGS;
  // Argon2 wipes its own working memory before freeing it; `key` wipes itself when it goes.
  const int rc = argon2_ctx(&context, Argon2_id);
  if (rc != ARGON2_OK)
    return std::unexpected(SecretStoreError::backend(fmt::format("kdf: {}", argon2_error_message(rc))));
  return key;
}

}  // namespace tolvar::secrets
