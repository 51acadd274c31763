/*
 * Finds character edges in UTF-8 by looking only at whether a byte is a continuation byte, without
 * decoding or validating. The cutting functions return views into the caller's text, so that text
 * must outlive them.
 */
#include "base/text/char_boundary.h"

namespace tolvar::base::text {
namespace {

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

bool is_char_boundary(std::string_view text, std::size_t index) {
  // The end counts as a boundary and must be handled before text[index] is read.
  if (index == 0 || index == text.size()) return true;
  if (index > text.size()) return false;
  return !is_continuation(text[index]);
}

std::size_t floor_char_boundary(std::string_view text, std::size_t index) {
  if (index >= text.size()) return text.size();
  while (index > 0 && is_continuation(text[index]))
    --index;
  return index;
}

std::size_t ceil_char_boundary(std::string_view text, std::size_t index) {
  while (index < text.size() && is_continuation(text[index]))
    ++index;
  return index < text.size() ? index : text.size();
}

std::string_view prefix_within_bytes(std::string_view text, std::size_t max_bytes) {
  return text.substr(0, floor_char_boundary(text, max_bytes));
}

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  for (char c : text)
    count += is_continuation(c) ? 0 : 1;
  return count;
}

std::string_view first_scalars(std::string_view text, std::size_t count) {
  if (count == 0) return text.substr(0, 0);
  // Walk to the start of character number `count` + 1; its position is the end of the prefix.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    // For "aé€" and count 2, the third character starts at i = 3 with seen == 2, so the prefix is
    // 3 bytes.
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

std::string_view last_scalars(std::string_view text, std::size_t count) {
  if (count == 0) return text.substr(text.size());
  std::size_t seen = 0;
  // i stands one past the byte examined, so the unsigned counter can stop at 0 without wrapping.
  for (std::size_t i = text.size(); i > 0; --i) {
    if (is_continuation(text[i - 1])) continue;
    if (++seen == count) return text.substr(i - 1);
  }
  return text;
}

}  // namespace tolvar::base::text
