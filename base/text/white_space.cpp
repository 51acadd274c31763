/*
 * Finds white space in UTF-8 text by decoding one character at a time, forwards for trimming the
 * start and for splitting, backwards for trimming the end. Both directions answer with a byte
 * length, where 0 means "not white space", so the callers can use it as the step and as the stop
 * signal. ASCII is decided without ICU; other characters go through ICU's decoding macros and
 * property lookup.
 */
#include "base/text/white_space.h"

#include <cstddef>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tolvar::base::text {
namespace {

bool is_ascii_white_space(unsigned char b) {
  return b == ' ' || (b >= '\t' && b <= '\r');
}

// The length in bytes of the white-space character that starts at `index`, or 0 when none does.
std::size_t white_space_at(std::string_view text, std::size_t index) {
  // The callers keep index below text.size().
  const auto b = static_cast<unsigned char>(text[index]);
  if (b < 0x80) return is_ascii_white_space(b) ? 1 : 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(index);
  UChar32 c = 0;
  // Moves i past the sequence, so i - index is its length: 3 for U+3000.
  U8_NEXT(s, i, length, c);  // c < 0 for an ill-formed sequence
  return c >= 0 && u_isUWhiteSpace(c) ? static_cast<std::size_t>(i) - index : 0;
}

// The length in bytes of the white-space character that ends just before `end`, or 0 when none does.
std::size_t white_space_before(std::string_view text, std::size_t end) {
  const auto b = static_cast<unsigned char>(text[end - 1]);
  if (b < 0x80) return is_ascii_white_space(b) ? 1 : 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int32_t>(end);
  UChar32 c = 0;
  // Moves i back to the start of the character, with 0 as the lower limit.
  U8_PREV(s, 0, i, c);
  return c >= 0 && u_isUWhiteSpace(c) ? end - static_cast<std::size_t>(i) : 0;
}

}  // namespace

bool is_white_space(char32_t c) {
  if (c < 0x80) return is_ascii_white_space(static_cast<unsigned char>(c));
  // The range test comes first because UChar32 is signed and a large value could turn negative in
  // the cast.
  return c <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t n = white_space_at(text, start);
    if (n == 0) break;
    start += n;
  }
  return text.substr(start);
}

std::string_view trim_white_space_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t n = white_space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

std::vector<std::string_view> split_at_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t piece_start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = white_space_at(text, i);
    if (n == 0) {
      // One byte is enough even inside a longer character: a continuation byte decodes as
      // ill-formed there, so it cannot match.
      ++i;
      continue;
    }
    // The test drops the empty piece before leading white space and between two adjacent
    // white-space characters.
    if (i > piece_start) pieces.push_back(text.substr(piece_start, i - piece_start));
    i += n;
    piece_start = i;
  }
  if (text.size() > piece_start) pieces.push_back(text.substr(piece_start));
  return pieces;
}

}  // namespace tolvar::base::text
