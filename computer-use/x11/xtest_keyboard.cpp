/*
 * Synthesises key strokes over one X connection, together with the modifier and group state they
 * depend on. Requests go out as checked requests whose cookies gather in m_pending, and check()
 * later collects their errors, so a method that only queues relies on a later check(). Around
 * typing, modifiers_to_clear() reads the state and picks the Shift key used without XKB,
 * clear_modifiers() undoes what was found, strike() sends the strokes, and restore_modifiers()
 * puts the state back from the same record. With XKB, locks, latches and groups share one
 * hand-built request; without it, plain key events stand in for Shift and Caps Lock.
 */
#include "computer-use/x11/xtest_keyboard.h"

#include <algorithm>
#include <cstring>

#include <sys/uio.h>

#include <fmt/format.h>
#include <xcb/xcbext.h>
#include <xcb/xtest.h>

#include "base/try.h"
#include "computer-use/x11/xkb_protocol.h"

namespace tolvar::computer_use::x11 {
namespace {

// Rows of the modifier map: Shift, Lock, Control and Mod1 to Mod5.
constexpr int kLockRow = 1;
constexpr int kRows = 8;

// The keysyms of keys that choose a key's third or fifth level, whose modifiers (AltGr's…) change the
// level of the keys struck with them.
constexpr Keysym kLevelKeysyms[] = {
    0xfe03,  // ISO_Level3_Shift
    0xfe04,  // ISO_Level3_Latch
    0xfe05,  // ISO_Level3_Lock
    0xfe11,  // ISO_Level5_Shift
    0xfe12,  // ISO_Level5_Latch
    0xfe13,  // ISO_Level5_Lock
    0xff7e,  // Mode_switch
};

// True when any keysym of the key, at whatever level or group, is in the list, so a key that is a
// level chooser only in combination with Shift counts too.
bool chooses_level(const KeyboardMap& map, Keycode keycode) {
  const std::vector<Keysym> keysyms = map.of(keycode);
  return std::any_of(keysyms.begin(), keysyms.end(), [](Keysym keysym) {
    return std::find(std::begin(kLevelKeysyms), std::end(kLevelKeysyms), keysym) != std::end(kLevelKeysyms);
  });
}

}  // namespace

std::string simulating_failure(std::string_view detail) {
  return fmt::format("simulating input failed: ({})", detail);
}

void XTestKeyboard::send(std::uint8_t type, std::uint8_t detail) {
  m_pending.push_back(
      xcb_test_fake_input_checked(c(), type, detail, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0));
}

// Drains the whole batch even when it fails, so the next check() reports only requests made after
// this one. A closed connection is reported ahead of any single request's error.
std::expected<void, std::string> XTestKeyboard::check() {
  const std::optional<std::string> first = first_error(c(), m_pending);
  m_pending.clear();
  if (!m_x.alive()) return std::unexpected(simulating_failure("the X connection is closed"));
  if (first) return std::unexpected(simulating_failure(*first));
  return {};
}

// An empty `group` means that groups are left alone. Otherwise it names the locked group on entry
// and is updated after each confirmed switch, so strokes in groups 0, 1, 1, 0 starting from 0 cost
// two switches. The last group stays locked on return; the caller learns it from `group`.
std::expected<void, std::string> XTestKeyboard::strike(const std::vector<Stroke>& strokes,
                                                       std::optional<std::uint8_t>& group) {
  bool shifted = false;
  std::expected<void, std::string> result;
  for (const Stroke& stroke : strokes) {
    if (group && stroke.group != *group) {
      // lock_group() runs check() on everything pending, so an error from an earlier stroke also
      // surfaces here and ends the loop.
      result = lock_group(stroke.group);
      if (!result) break;
      group = stroke.group;
    }
    // Shift changes only where neighbouring strokes differ: for a, B, C, d it goes on before B and
    // off before d, not on and off around each capital.
    if (stroke.shift != shifted) {
      lock_shift_later(stroke.shift);
      shifted = stroke.shift;
    }
    send(XCB_KEY_PRESS, stroke.keycode);
    send(XCB_KEY_RELEASE, stroke.keycode);
  }
  // Reached after a failed group switch as well, so that Shift does not stay locked for the user.
  if (shifted) lock_shift_later(false);
  // check() runs whatever `result` holds, which empties m_pending; its error is kept only if no
  // earlier one was found.
  if (auto checked = check(); result && !checked) result = std::move(checked);
  return result;
}

// Without XKB this depends on m_shift_key, which modifiers_to_clear() sets; when no key is mapped
// to Shift, nothing is sent.
void XTestKeyboard::lock_shift_later(bool on) {
  if (m_xkb) {
    latch_lock_later({.affect_locks = XCB_MOD_MASK_SHIFT,
                      .locks = on ? std::uint8_t{XCB_MOD_MASK_SHIFT} : std::uint8_t{0}});
  } else if (m_shift_key) {
    // Without XKB there is no locking a modifier, nor StickyKeys to mind: the key is pressed.
    send(on ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *m_shift_key);
  }
}

void XTestKeyboard::latch_lock_later(const LatchLock& change) {
  // The count of 2 covers the request body and its padding.
  static const xcb_protocol_request_t kRequest = {
      .count = 2, .ext = &xcb_xkb_id, .opcode = XCB_XKB_LATCH_LOCK_STATE, .isvoid = 1};
  xcb_xkb_latch_lock_state_request_t request{};
  request.deviceSpec = XCB_XKB_ID_USE_CORE_KBD;
  request.affectModLocks = change.affect_locks;
  request.modLocks = change.locks;
  // The flag and the value travel separately because group 0 is a valid target: an empty
  // lock_group leaves the locked group alone, while 0 locks the first group.
  request.lockGroup = change.lock_group ? 1 : 0;
  request.groupLock = change.lock_group.value_or(0);
  request.affectModLatches = change.affect_latches;
  // The protocol's modLatches.
  request.pad0 = change.latches;
  request.latchGroup = change.latch_group ? 1 : 0;
  // The latched group is signed; the cast keeps its bits, so -1 travels as 0xffff.
  request.groupLatch = static_cast<std::uint16_t>(change.latch_group.value_or(0));
  // xcb_send_request() uses the two entries before the vector it is given for itself, hence four
  // entries with the data starting at the third.
  iovec parts[4];
  parts[2].iov_base = &request;
  parts[2].iov_len = sizeof request;
  parts[3].iov_base = nullptr;
  // Bytes needed to reach a multiple of four: a length of 16 gives 0, one of 18 would give 2.
  parts[3].iov_len = -parts[2].iov_len & 3;
  m_pending.push_back({xcb_send_request(c(), XCB_REQUEST_CHECKED, parts + 2, &kRequest)});
}

std::expected<XTestKeyboard::GroupState, std::string> XTestKeyboard::read_group() const {
  Reply<xcb_xkb_get_state_reply_t> state(
      xcb_xkb_get_state_reply(c(), xcb_xkb_get_state(c(), XCB_XKB_ID_USE_CORE_KBD), nullptr));
  if (!state) return std::unexpected(simulating_failure("could not read the keyboard group"));
  return GroupState{.effective = state->group, .locked = state->lockedGroup};
}

void XTestKeyboard::lock_group_later(std::uint8_t group) {
  latch_lock_later({.lock_group = group});
}

// Unlike lock_group_later(), waits for the result and confirms it.
std::expected<void, std::string> XTestKeyboard::lock_group(std::uint8_t group) {
  lock_group_later(group);
  TRY(check());
  const GroupState now = TRY(read_group());
  // An accepted request is not proof enough: the effective group also adds in the base and latched
  // groups, so it can differ from the one just locked. The message counts groups from 1.
  if (now.effective != group)
    return std::unexpected(
        simulating_failure(fmt::format("the keyboard did not switch to group {}", group + 1)));
  return {};
}

std::expected<KeycodeBits, std::string> XTestKeyboard::repeating() const {
  Reply<xcb_get_keyboard_control_reply_t> control(
      xcb_get_keyboard_control_reply(c(), xcb_get_keyboard_control(c()), nullptr));
  if (!control) return std::unexpected(simulating_failure("could not read the keyboard's autorepeat"));
  // The reply holds one bit per keycode: keycode 38 is bit 6 of byte 4.
  KeycodeBits repeats{};
  std::memcpy(repeats.data(), control->auto_repeats, repeats.size());
  return repeats;
}

// `repeating` must hold the wanted state of every keycode, not just the `changed` ones, because
// the XKB request writes the whole per-key map at once. The core protocol path sends one request
// per changed key. Errors wait for the next check().
void XTestKeyboard::set_repeating(const KeycodeBits& repeating, std::span<const Keycode> changed) {
  if (changed.empty()) return;
  if (m_xkb) {
    // Only the control named in the mask of those to change is written; the other values go unread.
    m_pending.push_back(xcb_xkb_set_controls_checked(c(), XCB_XKB_ID_USE_CORE_KBD, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, XCB_XKB_CONTROL_PER_KEY_REPEAT, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, repeating.data()));
    return;
  }
  for (const Keycode keycode : changed) {
    const std::uint32_t values[] = {keycode, has_keycode(repeating, keycode)
                                                 ? std::uint32_t{XCB_AUTO_REPEAT_MODE_ON}
                                                 : std::uint32_t{XCB_AUTO_REPEAT_MODE_OFF}};
    m_pending.push_back(
        xcb_change_keyboard_control_checked(c(), XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE, values));
  }
}

std::expected<KeycodeBits, std::string> XTestKeyboard::keys_down() const {
  Reply<xcb_query_keymap_reply_t> keymap(xcb_query_keymap_reply(c(), xcb_query_keymap(c()), nullptr));
  if (!keymap) return std::unexpected(simulating_failure("could not read which keys are down"));
  KeycodeBits down{};
  std::memcpy(down.data(), keymap->keys, down.size());
  return down;
}

// Changes nothing on the server, but refreshes m_shift_key for lock_shift_later().
std::expected<XTestKeyboard::ClearedModifiers, std::string> XTestKeyboard::modifiers_to_clear(
    const KeyboardMap& map) {
  // Asked at once, answered in one round trip: a text's every part asks.
  const xcb_get_modifier_mapping_cookie_t modifiers_asked = xcb_get_modifier_mapping(c());
  const xcb_query_keymap_cookie_t keymap_asked = xcb_query_keymap(c());
  std::optional<xcb_xkb_get_state_cookie_t> state_asked;
  if (m_xkb) state_asked = xcb_xkb_get_state(c(), XCB_XKB_ID_USE_CORE_KBD);
  const xcb_query_pointer_cookie_t pointer_asked = xcb_query_pointer(c(), m_x.root());
  Reply<xcb_get_modifier_mapping_reply_t> modifiers(
      xcb_get_modifier_mapping_reply(c(), modifiers_asked, nullptr));
  Reply<xcb_query_keymap_reply_t> keymap(xcb_query_keymap_reply(c(), keymap_asked, nullptr));
  std::optional<Reply<xcb_xkb_get_state_reply_t>> state;
  if (state_asked) state.emplace(xcb_xkb_get_state_reply(c(), *state_asked, nullptr));
  Reply<xcb_query_pointer_reply_t> pointer(xcb_query_pointer_reply(c(), pointer_asked, nullptr));
  // Tested only once all the replies have been collected, so that a failure leaves none of them
  // waiting unread on the connection.
  if (!modifiers || !keymap || !pointer || (state && !*state))
    return std::unexpected(simulating_failure("could not read the modifier state"));
  KeycodeBits down{};
  std::memcpy(down.data(), keymap->keys, down.size());
  const int per = modifiers->keycodes_per_modifier;
  const xcb_keycode_t* keycodes = xcb_get_modifier_mapping_keycodes(modifiers.get());
  // Mask of the modifiers that alter which character a key gives. Shift and Lock always count;
  // others join if one of their keys chooses a level. With ISO_Level3_Shift on Mod5 (row 7) the
  // mask becomes 0x03 | 0x80 = 0x83. The map is a flat table with `per` entries a row, where zero
  // marks an unused entry.
  std::uint8_t level = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK;
  for (int row = kLockRow + 1; row < kRows; ++row)
    for (int i = 0; i < per; ++i)
      if (keycodes[row * per + i] && chooses_level(map, keycodes[row * per + i]))
        level |= static_cast<std::uint8_t>(1U << row);
  ClearedModifiers cleared;
  m_shift_key.reset();
  for (int i = 0; i < per && !m_shift_key; ++i)
    if (keycodes[i]) m_shift_key = keycodes[i];
  // The keys that are down in those rows; Caps Lock's key does its work when pressed, not while held.
  for (int row = 0; row < kRows; ++row) {
    // A keycode may stand in several rows or twice in one; it is recorded once, so that it gets
    // one release and later one press.
    if (row == kLockRow || !(level & (1U << row))) continue;
    for (int i = 0; i < per; ++i) {
      const Keycode keycode = keycodes[row * per + i];
      if (keycode && has_keycode(down, keycode) &&
          std::find(cleared.released.begin(), cleared.released.end(), keycode) == cleared.released.end())
        cleared.released.push_back(keycode);
    }
  }
  if (state) {
    const xcb_xkb_get_state_reply_t& now = **state;
    // Latches are taken whole, since any of them would apply to the next key struck, but locks
    // only within `level`: with Lock and Mod2 locked, 0x12 & 0x83 = 0x02, and Mod2 stays locked.
    cleared.latched = now.latchedMods;
    cleared.locked = now.lockedMods & level;
    cleared.latched_group = now.latchedGroup;
  } else if (pointer->mask & XCB_MOD_MASK_LOCK) {
    // Without XKB only Caps Lock can be seen, as the core state's Lock, and turned off by its key.
    for (int i = 0; i < per && !cleared.caps_lock; ++i)
      if (keycodes[kLockRow * per + i]) cleared.caps_lock = keycodes[kLockRow * per + i];
  }
  return cleared;
}

// Everything is sent before the errors are read, so a failure can leave part of the changes made.
std::expected<void, std::string> XTestKeyboard::clear_modifiers(const ClearedModifiers& cleared) {
  for (const Keycode keycode : cleared.released)
    send(XCB_KEY_RELEASE, keycode);
  if (cleared.caps_lock) {
    // A tap toggles Caps Lock, so the same tap turns it off here and on again in
    // restore_modifiers().
    send(XCB_KEY_PRESS, *cleared.caps_lock);
    send(XCB_KEY_RELEASE, *cleared.caps_lock);
  }
  if (cleared.latched || cleared.locked || cleared.latched_group) {
    latch_lock_later({.affect_locks = cleared.locked,
                      .affect_latches = cleared.latched,
                      .latch_group = cleared.latched_group ? std::optional<std::int16_t>(0) : std::nullopt});
  }
  return check();
}

// Takes the record that clear_modifiers() was given and only queues; the caller sees errors
// through a later check().
void XTestKeyboard::restore_modifiers(const ClearedModifiers& cleared) {
  // The keys first: a modifier key pressed after a latch was put back would not keep it for the user's
  // next key.
  for (const Keycode keycode : cleared.released)
    send(XCB_KEY_PRESS, keycode);
  if (cleared.caps_lock) {
    send(XCB_KEY_PRESS, *cleared.caps_lock);
    send(XCB_KEY_RELEASE, *cleared.caps_lock);
  }
  if (cleared.latched || cleared.locked || cleared.latched_group) {
    latch_lock_later({.affect_locks = cleared.locked,
                      .locks = cleared.locked,
                      .affect_latches = cleared.latched,
                      .latches = cleared.latched,
                      .latch_group = cleared.latched_group
                                         ? std::optional<std::int16_t>(cleared.latched_group)
                                         : std::nullopt});
  }
}

}  // namespace tolvar::computer_use::x11
