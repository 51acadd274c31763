#pragma once
// The core keyboard map of an X server as the typist reads it, and where a keysym is struck on it.
//
// Each keycode has `per_keycode` keysyms (0 is NoSymbol). For keys with two levels per group the columns
// are ordered group by group: column 2g is group g + 1 without Shift, column 2g + 1 with Shift. The keys
// of the user's own layout are only struck in group 1 (columns 0 and 1), whose order holds for every key.

#include <cstdint>
#include <optional>
#include <vector>

#include "computer-use/x11/keysyms.h"

namespace tolvar::computer_use::x11 {

using Keycode = std::uint8_t;

/// The highest number of groups the XKB extension gives a key.
inline constexpr std::uint8_t kMaxGroups = 4;

struct KeyboardMap {
  Keycode min_keycode = 8;
  std::uint8_t per_keycode = 0;
  std::vector<Keysym> keysyms{};

  [[nodiscard]] std::size_t keycode_count() const { return per_keycode ? keysyms.size() / per_keycode : 0; }
  /// The keysyms of `keycode` (empty outside the map).
  [[nodiscard]] std::vector<Keysym> of(Keycode keycode) const;
  /// The keysym in `column` of `keycode`; 0 outside the map.
  [[nodiscard]] Keysym at(Keycode keycode, std::size_t column) const;
  /// The keycodes without any keysym, in ascending order.
  [[nodiscard]] std::vector<Keycode> spare_keycodes() const;
};

/// One key event: the keycode struck in an XKB group (0 is the first), with Shift held or not.
struct Stroke {
  Keycode keycode = 0;
  std::uint8_t group = 0;
  bool shift = false;

  bool operator==(const Stroke&) const = default;
};

/// Where `keysym` is typed among the keys of `map` in group 1: the lowest keycode that has it without
/// Shift, else the lowest that has it with Shift; none when no key has it there.
[[nodiscard]] std::optional<Stroke> find_stroke(const KeyboardMap& map, Keysym keysym);

}  // namespace tolvar::computer_use::x11
