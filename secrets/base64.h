#pragma once
// Standard Base64 (RFC 4648, "=" padding), as the vault file stores its binary fields.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::secrets {

[[nodiscard]] std::string base64_encode(std::span<const unsigned char> bytes);

/// The bytes of `text`; nullopt unless it is canonical Base64: only the standard alphabet, the padding
/// present and correct, no stray bits in the last character, no white space.
[[nodiscard]] std::optional<std::vector<unsigned char>> base64_decode(std::string_view text);

}  // namespace tolvar::secrets
