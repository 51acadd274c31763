#pragma once
// Cutting UTF-8 text without splitting a character: by bytes and by Unicode scalar values.
//
// The text is expected to be valid UTF-8. On other bytes nothing breaks: a boundary is then every
// position that is not followed by a continuation byte (10xxxxxx), and a "scalar" is a byte that is not
// a continuation byte together with the continuation bytes after it.

#include <cstddef>
#include <string_view>

namespace tolvar::base::text {

/// True when `index` is 0, the text's size, or the position of the first byte of a character.
/// False beyond the end.
[[nodiscard]] bool is_char_boundary(std::string_view text, std::size_t index);

/// The largest character boundary at or before `index`; the text's size when `index` lies beyond it.
[[nodiscard]] std::size_t floor_char_boundary(std::string_view text, std::size_t index);

/// The smallest character boundary at or after `index`; the text's size when `index` lies beyond it.
[[nodiscard]] std::size_t ceil_char_boundary(std::string_view text, std::size_t index);

/// The longest prefix of `text` that ends on a character boundary and has at most `max_bytes` bytes.
/// The view points into `text`.
[[nodiscard]] std::string_view prefix_within_bytes(std::string_view text, std::size_t max_bytes);

/// The number of Unicode scalar values (characters) in `text`.
[[nodiscard]] std::size_t count_scalars(std::string_view text);

/// The first `count` characters of `text` (all of it when it has fewer). The view points into `text`.
[[nodiscard]] std::string_view first_scalars(std::string_view text, std::size_t count);

/// The last `count` characters of `text` (all of it when it has fewer). The view points into `text`.
[[nodiscard]] std::string_view last_scalars(std::string_view text, std::size_t count);

}  // namespace tolvar::base::text
