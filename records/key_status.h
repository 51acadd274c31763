#pragma once
// What the key store tells the front end: KeyPresence (set_api_key's reply and, per provider, the
// key_status reply) and VaultState (vault_status and unlock_vault).

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/json/describe.h"
#include "records/provider_id.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

struct KeyPresence {
  bool present = false;
  /// The last four characters of the stored key; null when none is stored.
  std::optional<std::string> last4{};

  bool operator==(const KeyPresence&) const = default;
};

constexpr auto json_record(json::Tag<KeyPresence>) {
  using R = KeyPresence;
  return json::record<R>("struct KeyPresence", json::required("present", &R::present),
                         json::optional("last4", &R::last4));
}

/// The key_status reply, written in ProviderId order.
using KeyStatus = std::map<ProviderId, KeyPresence>;

/// The state of the passphrase vault.
enum class VaultState : std::uint8_t {
  New,     // no vault file exists yet
  Locked,  // the file exists and is not unlocked
  Unlocked,
};

constexpr auto json_enum(json::Tag<VaultState>) {
  return json::enumeration<VaultState>("new", "locked", "unlocked");
}

}  // namespace tolvar::records

// The codecs are instantiated once, in records/key_status.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct RecordCodec<records::KeyPresence>;
extern template struct EnumCodec<records::VaultState>;
}  // namespace tolvar::base::json
