#pragma once
// Keys and characters as X11 keysyms: the keysym that a key of the computer tool presses, the keysym
// that types a character of a text, and the character that a keysym types (for reading key events
// back).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "computer-use/keys.h"

namespace tolvar::computer_use::x11 {

using Keysym = std::uint32_t;

/// The left Shift key, which also types the upper row of a key.
inline constexpr Keysym kShiftL = 0xffe1;

/// The keysym of a named key (the left one of a pair: Control_L, Shift_L, Alt_L, Super_L), of F1..F23
/// (any other F number gives F24), or of a Char key's character as char_keysym gives it.
[[nodiscard]] Keysym key_keysym(const Key& key);

/// The keysym that types `c`: Return for a line feed or carriage return, Tab, BackSpace and Escape for
/// their control characters, the Latin-1 keysym (equal to the code point) for U+0020..U+007E and
/// U+00A0..U+00FF, and the Unicode keysym 0x01000000 + c for every other character.
[[nodiscard]] Keysym char_keysym(char32_t c);

/// Whether a text's carriage returns are typed (as Return) or left out.
enum class CarriageReturns { Type, Skip };

/// The keysyms that type the UTF-8 `text`, one per character as char_keysym gives it; a byte that
/// begins no whole character stands for U+FFFD.
[[nodiscard]] std::vector<Keysym> text_keysyms(std::string_view text,
                                               CarriageReturns returns = CarriageReturns::Type);

/// The character that `keysym` types: the inverse of char_keysym (Return gives a line feed) and
/// the keypad's Enter, space and digits; none for keysyms that type nothing (modifiers, function keys).
[[nodiscard]] std::optional<char32_t> keysym_char(Keysym keysym);

}  // namespace tolvar::computer_use::x11
