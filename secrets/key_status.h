#pragma once
// What the user may see of a stored key: whether there is one and, for a key of at least 8 characters,
// its last four. The key itself never leaves the key store through here.

#include <expected>
#include <string_view>

#include "records/key_status.h"
#include "secrets/secret_backend.h"

namespace tolvar::secrets {

/// Reads `name` from `backend` and summarises it: nothing stored, or the empty text, is not present;
/// otherwise present, with `last4` the last four characters (Unicode scalar values, not bytes) when the
/// value, taken as stored without trimming, has at least 8 of them. A read error is passed on unchanged.
[[nodiscard]] std::expected<records::KeyPresence, SecretStoreError> key_status_of(SecretBackend& backend,
                                                                                  std::string_view name);

}  // namespace tolvar::secrets
