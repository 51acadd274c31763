#pragma once
// The XTEST keyboard as the typist drives it: key and button events sent through XTest and checked in
// batches, the XKB group and Shift level a stroke is struck in, the per-key autorepeat, the keys that are
// down, and the modifiers that would change a key's level let go of around a text, so that each keysym is
// typed as its stroke says.
//
// A stroke's Shift level is set by locking the Shift modifier, not by pressing a Shift key: the X server's
// accessibility features watch the Shift keys (StickyKeys goes off when a modifier is pressed together
// with another key, and five presses of Shift in a row turn it on or off), and a typed text must leave the
// user's settings as they were.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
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

/// Sets the bit of `keycode` to `on`.
constexpr void set_keycode(KeycodeBits& bits, Keycode keycode, bool on) {
  const auto bit = static_cast<std::uint8_t>(1U << (keycode % 8));
  bits[keycode / 8] = static_cast<std::uint8_t>(on ? bits[keycode / 8] | bit : bits[keycode / 8] & ~bit);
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

  /// Sends `strokes`, each in its group and with Shift locked when it needs it; Shift is unlocked after.
  /// `group` is the keyboard's group as the strokes leave it (none without XKB).
  [[nodiscard]] std::expected<void, std::string> strike(const std::vector<Stroke>& strokes,
                                                        std::optional<std::uint8_t>& group);

  /// Queues locking (or unlocking) the Shift modifier, which sets the level of the keys pressed meanwhile;
  /// without XKB, pressing (or releasing) `shift_key`.
  void lock_shift_later(bool on);
  /// Without XKB, which has no locking of a modifier: the key of the Shift modifier that
  /// `lock_shift_later` presses, as `modifiers_to_clear` read it last. None with XKB, or when no key
  /// sets Shift.
  [[nodiscard]] std::optional<Keycode> shift_key() const { return m_xkb ? std::nullopt : m_shift_key; }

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

  /// The keys whose autorepeat is on, as the core keyboard's per-key autorepeat shows XKB's per-key repeat.
  [[nodiscard]] std::expected<KeycodeBits, std::string> repeating() const;
  /// Queues making the keys of `changed` repeat as `repeating` says, which the other keys' bits must give
  /// as they are. With XKB, the keyboard's per-key repeat control is written whole: a change of the core
  /// keyboard's per-key autorepeat tells every program that follows XKB's keyboard map that the map
  /// changed (XkbMapNotify, once per keyboard), as another program's change of the layout would.
  void set_repeating(const KeycodeBits& repeating, std::span<const Keycode> changed);

  /// Which keycodes are down now, any keyboard's (the core keymap).
  [[nodiscard]] std::expected<KeycodeBits, std::string> keys_down() const;

  struct ClearedModifiers {
    /// Keys that were down: Shift and the keys of the other level modifiers.
    std::vector<Keycode> released{};
    /// Modifiers that were latched (StickyKeys), all of them: a latch is meant for the user's next key.
    std::uint8_t latched = 0;
    /// Level modifiers that were locked: Caps Lock, Shift Lock, a locked third or fifth level.
    std::uint8_t locked = 0;
    /// A group that was latched; 0 when none was.
    std::int16_t latched_group = 0;
    /// Without XKB: the key of Caps Lock, which was on and is pressed to turn it off and on again.
    std::optional<Keycode> caps_lock{};
  };
  /// What `clear_modifiers` lets go of, on the keyboard map `map`: whatever would change the level of a
  /// key struck, that is Shift, Lock and the modifiers of the keys that choose the third or fifth level
  /// (AltGr…), pressed, latched or locked, and any latched modifier or group. Ctrl, Alt and Super held
  /// down stay as they are, held on purpose for shortcuts, and so does Num Lock, which only the keypad's
  /// keys heed. Without XKB, also reads `shift_key`.
  [[nodiscard]] std::expected<ClearedModifiers, std::string> modifiers_to_clear(const KeyboardMap& map);
  /// Releases those keys and clears those latches and locks.
  [[nodiscard]] std::expected<void, std::string> clear_modifiers(const ClearedModifiers& cleared);
  /// Queues putting back what `clear_modifiers` let go of.
  void restore_modifiers(const ClearedModifiers& cleared);

 private:
  [[nodiscard]] xcb_connection_t* c() const { return m_x.get(); }

  // What an XKB LatchLockState request changes: the modifiers of the masks `affect_*` are set to those of
  // `locks` and `latches`, and the locked and latched groups when given.
  struct LatchLock {
    std::uint8_t affect_locks = 0;
    std::uint8_t locks = 0;
    std::optional<std::uint8_t> lock_group{};
    std::uint8_t affect_latches = 0;
    std::uint8_t latches = 0;
    std::optional<std::int16_t> latch_group{};
  };
  // Queues the request. XCB's binding of it sends no latched modifiers' values (its field is padding), so
  // it is written out here.
  void latch_lock_later(const LatchLock& change);

  const XConnection& m_x;
  bool m_xkb;
  std::vector<xcb_void_cookie_t> m_pending;
  // The first key of the Shift modifier, as the modifier map gave it last.
  std::optional<Keycode> m_shift_key;
};

}  // namespace tolvar::computer_use::x11
