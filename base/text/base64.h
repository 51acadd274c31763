#pragma once
// Standard Base64 (RFC 4648: A–Z, a–z, 0–9, "+", "/", padded with "=" to a multiple of 4 characters), the
// form the vault file, screenshots and images sent to models use.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::base::text {

[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);

/// The bytes of `text`; nullopt unless it is canonical Base64: only the standard alphabet, the padding
/// present and correct, no stray bits in the last character, no white space. Canonical text has one
/// reading, so a check of what was stored cannot be passed by a second spelling of it.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace tolvar::base::text
