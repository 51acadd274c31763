/*
 * Works out how many characters of a text a window had read when the keyboard map changed, and
 * words the failure. Strokes are recorded between begin() and end(); changed() turns the stroke
 * number read into a pair of character counts, which failure() reports. begin() and end() both
 * drop that pair, so failure() has to be asked before either.
 */
#include "computer-use/x11/text_under_map.h"

#include <fmt/format.h>

namespace tolvar::computer_use::x11 {

void TextUnderMap::begin() {
  m_active = true;
  m_parts.clear();
  m_changed.reset();
}

void TextUnderMap::end() {
  m_active = false;
  m_parts.clear();
  m_changed.reset();
}

void TextUnderMap::typed(std::uint64_t serial, std::size_t characters) {
  if (m_active) m_parts.emplace_back(serial, characters);
}

bool TextUnderMap::unread(std::uint64_t read) const {
  return m_active && !m_parts.empty() && m_parts.back().first > read;
}

void TextUnderMap::changed(std::uint64_t read) {
  if (m_changed || !unread(read)) return;
  std::size_t before = 0;
  // Serials ascend and counts are running totals, so the last match wins: {5, 24}, {6, 48} with
  // read 5 stores 24 and 48.
  for (const auto& [serial, characters] : m_parts)
    if (serial <= read) before = characters;
  m_changed.emplace(before, m_parts.back().second);
}

std::optional<std::string> TextUnderMap::failure(std::string_view window, bool rest) const {
  if (!m_changed) return std::nullopt;
  // `read` is a character count here, not a stroke number.
  const auto [read, sent] = *m_changed;
  const std::string head =
      read == 0 ? std::string("the keyboard map changed under the text before any of it was read")
                : fmt::format("the keyboard map changed under the text after {} characters", read);
  return fmt::format(
      "{}: another program changed it while {} had not yet read the {} characters typed {}, which it may "
      "read "
      "as other characters{}. Look at what arrived before typing the rest again",
      head, window, sent - read, read == 0 ? "of it" : "after them",
      rest ? "; the rest of the text was not typed" : "");
}

}  // namespace tolvar::computer_use::x11
