#pragma once
// Unicode white space (the White_Space property): tests, trimming and splitting of UTF-8 text.
//
// White_Space holds the ASCII tab, line feed, vertical tab, form feed, carriage return and space, and
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. Zero-width characters
// (U+200B, U+FEFF) and U+180E are not white space. Bytes that are not valid UTF-8 are never white space.

#include <string_view>
#include <vector>

namespace tolvar::base::text {

/// True when the code point has the Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c);

/// `text` without white space at its start and end. The view points into `text`.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);
/// `text` without white space at its start. The view points into `text`.
[[nodiscard]] std::string_view trim_white_space_start(std::string_view text);
/// `text` without white space at its end. The view points into `text`.
[[nodiscard]] std::string_view trim_white_space_end(std::string_view text);

/// The pieces of `text` between runs of white space, in order; white space at either end gives no
/// empty piece, and a text of white space only gives none. The views point into `text`.
[[nodiscard]] std::vector<std::string_view> split_at_white_space(std::string_view text);

}  // namespace tolvar::base::text
