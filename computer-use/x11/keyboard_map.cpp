/*
 * Looks up keysyms in one flat table that holds a row of per_keycode columns for each keycode,
 * counted from min_keycode; whatever lies outside the table gives an empty or zero answer.
 */
#include "computer-use/x11/keyboard_map.h"

#include <algorithm>

namespace tolvar::computer_use::x11 {

std::vector<Keysym> KeyboardMap::of(Keycode keycode) const {
  if (keycode < min_keycode) return {};
  const std::size_t row = keycode - min_keycode;
  if (row >= keycode_count()) return {};
  // With three columns from keycode 10, keycode 11 is row 1 and starts at index 3.
  const auto first = keysyms.begin() + static_cast<std::ptrdiff_t>(row * per_keycode);
  return {first, first + per_keycode};
}

Keysym KeyboardMap::at(Keycode keycode, std::size_t column) const {
  if (keycode < min_keycode || column >= per_keycode) return 0;
  const std::size_t row = keycode - min_keycode;
  if (row >= keycode_count()) return 0;
  return keysyms[row * per_keycode + column];
}

std::vector<Keycode> KeyboardMap::spare_keycodes() const {
  std::vector<Keycode> spares;
  for (std::size_t row = 0; row < keycode_count(); ++row) {
    const auto first = keysyms.begin() + static_cast<std::ptrdiff_t>(row * per_keycode);
    if (std::all_of(first, first + per_keycode, [](Keysym k) { return k == 0; }))
      spares.push_back(static_cast<Keycode>(min_keycode + row));
  }
  return spares;
}

std::optional<Stroke> find_stroke(const KeyboardMap& map, Keysym keysym) {
  // Columns form the outer loop, so an unshifted match on a high keycode beats a shifted one on a
  // low keycode. With one column per keycode, index 1 would already belong to the next row.
  for (int column = 0; column < std::min<int>(2, map.per_keycode); ++column) {
    for (std::size_t row = 0; row < map.keycode_count(); ++row) {
      if (map.keysyms[row * map.per_keycode + column] == keysym)
        return Stroke{
            .keycode = static_cast<Keycode>(map.min_keycode + row), .group = 0, .shift = column == 1};
    }
  }
  return std::nullopt;
}

}  // namespace tolvar::computer_use::x11
