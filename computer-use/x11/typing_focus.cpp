/*
 * Keeps a text as the keysyms still to be typed and takes them off the front as parts go out.
 * begin() fixes the receiver; next() then either removes a matching part or ends the text. After
 * that, parts pass unchecked until begin() is called again.
 */
#include "computer-use/x11/typing_focus.h"

#include <algorithm>

#include <fmt/format.h>

namespace tolvar::computer_use::x11 {

void TypingFocus::begin(std::string_view text) {
  std::vector<Keysym> keysyms = text_keysyms(text, CarriageReturns::Skip);
  if (m_typing && m_typed == 0 && keysyms == m_rest) return;
  m_rest = std::move(keysyms);
  m_typed = 0;
  m_typing = true;
  m_target = m_receivers.current().window;
}

bool TypingFocus::continues(std::span<const Keysym> part) const {
  // The size test comes first because std::equal would otherwise read past the end of m_rest.
  return m_typing && part.size() <= m_rest.size() && std::equal(part.begin(), part.end(), m_rest.begin());
}

std::expected<void, std::string> TypingFocus::next(std::span<const Keysym> part, Receiver now) {
  if (part.empty()) return {};
  if (!continues(part)) {
    end();
    return {};
  }
  if (now != m_target) {
    auto name = [&](Receiver receiver) { return receiver ? m_receivers.name(receiver) : "no window"; };
    const std::string moved = fmt::format("the input focus moved from {} to {}", name(m_target), name(now));
    // end() leaves m_typed as it is, so the messages below can still use it.
    end();
    if (m_typed == 0)
      return std::unexpected(moved + " before any of the text was typed; none of it was typed");
    return std::unexpected(
        fmt::format("{} after {} characters of the text; the rest was not typed", moved, m_typed));
  }
  m_rest.erase(m_rest.begin(), m_rest.begin() + static_cast<std::ptrdiff_t>(part.size()));
  m_typed += part.size();
  return {};
}

}  // namespace tolvar::computer_use::x11
