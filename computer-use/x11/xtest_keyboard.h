#pragma once
// The XTEST keyboard as the typist drives it: key and button events sent through XTest and checked in
// batches, the XKB group a stroke is struck in, the per-key autorepeat, the keys that are down, and
// Shift, AltGr and Caps Lock let go of around a text, so that each keysym is typed as its stroke says.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <xcb/xcb.h>

#include "computer-use/x11/keyboard_map.h"
#include "computer-use/x11/x_connection.h"

namespace tolvar::computer_use::x11 {

/// The input service's text for a request the server refused or a state it could not read.
[[nodiscard]] std::string simulating_failure(std::string_view detail);

/// A bit for each keycode, bit k in byte k / 8, as the X server gives the keys that are down and those
/// that autorepeat.
using KeycodeBits = std::array<std::uint8_t, 32>;

/// Whether the bit of `keycode` is set.
[[nodiscard]] constexpr bool has_keycode(const KeycodeBits& bits, Keycode keycode) {
  return (bits[keycode / 8] >> (keycode % 8) & 1) != 0;
}

class XTestKeyboard {
 public:
  /// `x` must outlive this. `xkb`: the server has XKB, and strokes are struck in their groups.
  XTestKeyboard(const XConnection& x, bool xkb) : m_x(x), m_xkb(xkb) {}

  [[nodiscard]] bool xkb() const { return m_xkb; }

  /// Queues an XTest event (XCB_KEY_PRESS, XCB_BUTTON_RELEASE, …) of `detail` (keycode or button).
  void send(std::uint8_t type, std::uint8_t detail);

  /// Flushes what was queued since the last check and gives the first error the server reported.
  [[nodiscard]] std::expected<void, std::string> check();

  /// Sends `strokes`, each in its group and with Shift (`shift`, the layout's Shift key) when it needs
  /// it. `group` is the keyboard's group as the strokes leave it (none without XKB).
  [[nodiscard]] std::expected<void, std::string> strike(const std::vector<Stroke>& strokes,
                                                        const std::optional<Stroke>& shift,
                                                        std::optional<std::uint8_t>& group);

  struct GroupState {
    std::uint8_t effective = 0;
    std::uint8_t locked = 0;
  };
  [[nodiscard]] std::expected<GroupState, std::string> read_group() const;
  /// Queues the locking of `group`.
  void lock_group_later(std::uint8_t group);
  /// Locks `group` for the strokes that follow, which the server handles after it; fails when the
  /// keyboard ends up in another group (a group key held down, or fewer groups than the slots use).
  [[nodiscard]] std::expected<void, std::string> lock_group(std::uint8_t group);

  [[nodiscard]] std::expected<bool, std::string> repeat_is_on(Keycode keycode) const;
  /// Queues turning the autorepeat of `keycode` on or off.
  void set_repeat(Keycode keycode, bool on);

  /// Which keycodes are down now, any keyboard's (the core keymap).
  [[nodiscard]] std::expected<KeycodeBits, std::string> keys_down() const;

  struct ClearedModifiers {
    std::vector<Keycode> released{};
    std::optional<Keycode> caps_lock{};
  };
  /// What `clear_modifiers` lets go of: Shift and the third-level shift (AltGr) that are down, and
  /// Caps Lock when it is on; Ctrl, Alt and Super stay as they are, held on purpose for shortcuts.
  [[nodiscard]] std::expected<ClearedModifiers, std::string> modifiers_to_clear() const;
  /// Releases those keys and turns Caps Lock off (a press and a release of its key).
  [[nodiscard]] std::expected<void, std::string> clear_modifiers(const ClearedModifiers& cleared);
  /// Queues putting back what `clear_modifiers` let go of.
  void restore_modifiers(const ClearedModifiers& cleared);

 private:
  [[nodiscard]] xcb_connection_t* c() const { return m_x.get(); }

  const XConnection& m_x;
  bool m_xkb;
  std::vector<xcb_void_cookie_t> m_pending;
};

}  // namespace tolvar::computer_use::x11
