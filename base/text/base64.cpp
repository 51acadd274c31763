/*
 * Converts between bytes and padded Base64 text, using one table from six-bit values to letters
 * and its inverse. Both directions go through a 24-bit integer that holds three bytes or four
 * letters. Decoding gives up with nullopt at the first group that breaks a rule.
 */
#include "base/text/base64.h"

#include <array>

namespace tolvar::base::text {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotBase64 = 0xFF;

// Built at compile time as the inverse of kAlphabet. Every other byte, '=' included, keeps
// kNotBase64, which cannot collide with the values 0 to 63.
constexpr std::array<std::uint8_t, 256> kValues = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(kNotBase64);
  for (std::uint8_t i = 0; i < 64; ++i)
    values[static_cast<unsigned char>(kAlphabet[i])] = i;
  return values;
}();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. Prefilling with '='
  // means the tail below writes only its letters.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const std::uint32_t v =
        std::uint32_t{bytes[i]} << 16 | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // The length is a nonzero multiple of 4 here, so reading the second-last character stays in
  // range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding stands only at the end of the last group.
    const std::size_t letters = last ? 4 - padding : 4;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Padding positions add six zero bits. An '=' anywhere else is looked up like a letter and
      // refused.
      std::uint8_t value = 0;
      if (k < letters) {
        value = kValues[static_cast<unsigned char>(text[i + k])];
        if (value == kNotBase64) return std::nullopt;
      }
      v = v << 6 | value;
    }
    // "Zh==" gives v = 0x661000: 0x66 is pushed, then the stray-bit check finds 0x1000 and returns
    // nullopt, dropping the vector.
    bytes.push_back(static_cast<std::uint8_t>(v >> 16));
    if (letters >= 3) bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    if (letters == 4) bytes.push_back(static_cast<std::uint8_t>(v));
    // Bits of the last letter that no byte takes must be zero, or two texts would read as one.
    if ((letters == 2 && (v & 0xFFFF) != 0) || (letters == 3 && (v & 0xFF) != 0)) return std::nullopt;
  }
  return bytes;
}

}  // namespace tolvar::base::text
