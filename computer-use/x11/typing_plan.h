#pragma once
// How a text is typed on an X11 keyboard map: each character is a stroke of the keycode that carries
// its keysym (with Shift when the keysym is on the shifted level), and a character that no key carries
// is typed on a spare keycode (one without keysyms) that is mapped to it for the time being.
//
// X clients look a key event's keysym up in the keyboard map as it is when they read the event, not as
// it was when the event was sent. A spare keycode therefore must not be mapped to another character
// while a client may still be reading strokes of its old one: the plan groups the text into segments,
// each with at most as many unmapped characters as there are spare keycodes, so that mappings change
// only between segments and the typist can wait there for the clients to catch up.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "computer-use/x11/keysyms.h"

namespace tolvar::computer_use::x11 {

using Keycode = std::uint8_t;

/// The core keyboard map: for each keycode from `min_keycode`, `per_keycode` keysyms (0 is NoSymbol);
/// column 0 is typed without Shift, column 1 with it.
struct KeyboardMap {
  Keycode min_keycode = 8;
  std::uint8_t per_keycode = 0;
  std::vector<Keysym> keysyms{};

  [[nodiscard]] std::size_t keycode_count() const { return per_keycode ? keysyms.size() / per_keycode : 0; }
  /// The keysyms of `keycode` (empty outside the map).
  [[nodiscard]] std::vector<Keysym> of(Keycode keycode) const;
  /// The keycodes without any keysym, in ascending order.
  [[nodiscard]] std::vector<Keycode> spare_keycodes() const;
};

/// One press and release.
struct Stroke {
  Keycode keycode = 0;
  /// Shift is held around the stroke.
  bool shift = false;

  bool operator==(const Stroke&) const = default;
};

/// Where `keysym` is typed in `map`: the lowest keycode that has it in column 0, else the lowest that
/// has it in column 1 (with Shift); none when no key has it on either level.
[[nodiscard]] std::optional<Stroke> find_stroke(const KeyboardMap& map, Keysym keysym);

/// A part of the text: spare keycodes to map first (keycode and keysym), then strokes.
struct TypingSegment {
  std::vector<std::pair<Keycode, Keysym>> remap{};
  /// Some keycode of `remap` carried another character that earlier strokes of this text typed, so
  /// clients must have read those strokes before the remap is sent.
  bool reuses_keycodes = false;
  std::vector<Stroke> strokes{};

  bool operator==(const TypingSegment&) const = default;
};

struct TypingPlan {
  std::vector<TypingSegment> segments{};
  /// Every spare keycode that the plan maps, ascending; the typist maps them back to nothing at the end.
  std::vector<Keycode> used_spares{};
};

/// The plan for `text` (one keysym per character, as char_keysym gives it): fails only when a character
/// needs a spare keycode and `spares` is empty.
[[nodiscard]] std::optional<TypingPlan> plan_typing(std::u32string_view text, const KeyboardMap& map,
                                                    const std::vector<Keycode>& spares);

}  // namespace tolvar::computer_use::x11
