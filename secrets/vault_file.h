#pragma once
// The vault file "secrets.vault": one JSON object with the format version, the key-derivation
// parameters, and the Base64 of the salt, of this write's nonce and of the sealed entries.
//
//   {
//     "v": 1,
//     "kdf": "argon2id",
//     "m_kib": 65536,
//     "t": 3,
//     "p": 1,
//     "salt": "…",
//     "nonce": "…",
//     "ct": "…"
//   }
//
// (no newline after the closing brace). The sealed text is the compact JSON object of the entries, key
// name to secret. Every header field but the nonce is bound to the ciphertext as associated data
// (vault_aad), so a change to any of them fails decryption as a change to the ciphertext would.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/json/describe.h"
#include "base/json/error.h"

namespace tolvar::secrets {

namespace json = tolvar::base::json;

inline constexpr std::uint32_t kVaultFormatVersion = 1;
inline constexpr std::string_view kVaultKdfName = "argon2id";

struct VaultFile {
  std::uint32_t v = kVaultFormatVersion;
  std::string kdf{kVaultKdfName};
  std::uint32_t m_kib = 0;
  std::uint32_t t = 0;
  std::uint32_t p = 0;
  std::string salt{};
  std::string nonce{};
  std::string ct{};

  bool operator==(const VaultFile&) const = default;
};

// Reading: every field required, each once and of its type (numbers within 32 bits), unknown fields
// skipped, only white space after the object.
constexpr auto json_record(json::Tag<VaultFile>) {
  using R = VaultFile;
  return json::record<R>("struct VaultFile", json::required("v", &R::v), json::required("kdf", &R::kdf),
                         json::required("m_kib", &R::m_kib), json::required("t", &R::t),
                         json::required("p", &R::p), json::required("salt", &R::salt),
                         json::required("nonce", &R::nonce), json::required("ct", &R::ct));
}

/// Reads a vault file's text; fails with the JSON reader's error.
[[nodiscard]] std::expected<VaultFile, json::Error> read_vault_file(std::string_view text);

/// The file's text: pretty-printed, fields in the order above, no newline at the end.
[[nodiscard]] std::string vault_file_text(const VaultFile& file);

/// The associated data of the file's encryption: "tolvar-vault:v{v}|{kdf}|{m_kib}|{t}|{p}|{salt}", the
/// salt as the Base64 text the file holds.
[[nodiscard]] std::string vault_aad(const VaultFile& header);

}  // namespace tolvar::secrets
