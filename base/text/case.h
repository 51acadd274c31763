#pragma once
// Case mapping: full Unicode lower- and upper-casing (through ICU) and the ASCII-only helpers.

#include <string>
#include <string_view>

namespace tolvar::base::text {

/// The Unicode lower case of UTF-8 text with the language-independent full mappings: a character may
/// map to several (U+0130 "İ" becomes "i̇"), and a capital sigma at the end of a word becomes "ς".
/// Bytes that are not valid UTF-8 are copied unchanged.
[[nodiscard]] std::string to_lower_unicode(std::string_view text);

/// The Unicode upper case of UTF-8 text with the language-independent full mappings: a character may
/// map to several ("ß" becomes "SS", "ﬁ" becomes "FI"). Bytes that are not valid UTF-8 are copied
/// unchanged.
[[nodiscard]] std::string to_upper_unicode(std::string_view text);

/// `c` with A..Z turned into a..z; every other byte unchanged.
constexpr char to_lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `text` with A..Z turned into a..z; every other byte, non-ASCII ones included, unchanged.
[[nodiscard]] std::string to_lower_ascii(std::string_view text);

/// True when `a` and `b` have the same length and are equal once A..Z count as a..z; all other bytes
/// must be identical.
[[nodiscard]] bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace tolvar::base::text
