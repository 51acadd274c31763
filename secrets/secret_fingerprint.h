#pragma once
// Whether two requests carry the same secret, told without keeping either: a keyed hash of the secret
// under a key drawn once per process, so that a fingerprint says nothing outside this process and two
// different secrets do not share one.
//
//   std::optional<std::string> same = secret_fingerprint(passphrase);  // a map key, a log-free label

#include <optional>
#include <string>
#include <string_view>

namespace tolvar::secrets {

/// The fingerprint of `secret` as lower-case hex text (64 digits), the same for the same bytes within
/// this process; none when the system has no random source for the key. Thread-safe.
[[nodiscard]] std::optional<std::string> secret_fingerprint(std::string_view secret);

}  // namespace tolvar::secrets
