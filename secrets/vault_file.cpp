#include "secrets/vault_file.h"

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/json/writer.h"

namespace tolvar::secrets {

namespace {
// Names this program's vaults inside the associated data, so a ciphertext made for another purpose with
// the same key could never pass as a vault.
constexpr std::string_view kAadLabel = "tolvar-vault:";

std::string json_string(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}
}  // namespace

std::expected<VaultFile, json::Error> read_vault_file(std::string_view text) {
  return json::from_stored<VaultFile>(text);
}

std::string vault_file_text(const VaultFile& file) {
  return fmt::format(
      "{{\n  \"v\": {},\n  \"kdf\": {},\n  \"m_kib\": {},\n  \"t\": {},\n  \"p\": {},\n  \"salt\": {},\n"
      "  \"nonce\": {},\n  \"ct\": {}\n}}",
      file.v, json_string(file.kdf), file.m_kib, file.t, file.p, json_string(file.salt),
      json_string(file.nonce), json_string(file.ct));
}

std::string vault_aad(const VaultFile& header) {
  return fmt::format("{}v{}|{}|{}|{}|{}|{}", kAadLabel, header.v, header.kdf, header.m_kib, header.t,
                     header.p, header.salt);
}

}  // namespace tolvar::secrets
