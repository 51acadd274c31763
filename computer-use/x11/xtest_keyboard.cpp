#include "computer-use/x11/xtest_keyboard.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <xcb/xtest.h>

#include "base/try.h"
#include "computer-use/x11/xkb_protocol.h"

namespace tolvar::computer_use::x11 {
namespace {

// Rows of the modifier map.
constexpr int kShiftRow = 0;
constexpr int kLockRow = 1;
constexpr int kMod5Row = 7;

}  // namespace

std::string simulating_failure(std::string_view detail) {
  return fmt::format("simulating input failed: ({})", detail);
}

void XTestKeyboard::send(std::uint8_t type, std::uint8_t detail) {
  m_pending.push_back(
      xcb_test_fake_input_checked(c(), type, detail, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0));
}

std::expected<void, std::string> XTestKeyboard::check() {
  const std::optional<std::string> first = first_error(c(), m_pending);
  m_pending.clear();
  if (!m_x.alive()) return std::unexpected(simulating_failure("the X connection is closed"));
  if (first) return std::unexpected(simulating_failure(*first));
  return {};
}

std::expected<void, std::string> XTestKeyboard::strike(const std::vector<Stroke>& strokes,
                                                       const std::optional<Stroke>& shift,
                                                       std::optional<std::uint8_t>& group) {
  for (const Stroke& stroke : strokes) {
    if (group && stroke.group != *group) {
      TRY(lock_group(stroke.group));
      group = stroke.group;
    }
    if (stroke.shift && shift) send(XCB_KEY_PRESS, shift->keycode);
    send(XCB_KEY_PRESS, stroke.keycode);
    send(XCB_KEY_RELEASE, stroke.keycode);
    if (stroke.shift && shift) send(XCB_KEY_RELEASE, shift->keycode);
  }
  return check();
}

std::expected<XTestKeyboard::GroupState, std::string> XTestKeyboard::read_group() const {
  Reply<xcb_xkb_get_state_reply_t> state(
      xcb_xkb_get_state_reply(c(), xcb_xkb_get_state(c(), XCB_XKB_ID_USE_CORE_KBD), nullptr));
  if (!state) return std::unexpected(simulating_failure("could not read the keyboard group"));
  return GroupState{.effective = state->group, .locked = state->lockedGroup};
}

void XTestKeyboard::lock_group_later(std::uint8_t group) {
  m_pending.push_back(
      xcb_xkb_latch_lock_state_checked(c(), XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, group, 0, 0, 0));
}

std::expected<void, std::string> XTestKeyboard::lock_group(std::uint8_t group) {
  lock_group_later(group);
  TRY(check());
  const GroupState now = TRY(read_group());
  if (now.effective != group)
    return std::unexpected(
        simulating_failure(fmt::format("the keyboard did not switch to group {}", group + 1)));
  return {};
}

std::expected<bool, std::string> XTestKeyboard::repeat_is_on(Keycode keycode) const {
  Reply<xcb_get_keyboard_control_reply_t> control(
      xcb_get_keyboard_control_reply(c(), xcb_get_keyboard_control(c()), nullptr));
  if (!control) return std::unexpected(simulating_failure("could not read the keyboard's autorepeat"));
  KeycodeBits repeats{};
  std::memcpy(repeats.data(), control->auto_repeats, repeats.size());
  return has_keycode(repeats, keycode);
}

void XTestKeyboard::set_repeat(Keycode keycode, bool on) {
  const std::uint32_t values[] = {
      keycode, on ? std::uint32_t{XCB_AUTO_REPEAT_MODE_ON} : std::uint32_t{XCB_AUTO_REPEAT_MODE_OFF}};
  m_pending.push_back(xcb_change_keyboard_control_checked(c(), XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE, values));
}

std::expected<KeycodeBits, std::string> XTestKeyboard::keys_down() const {
  Reply<xcb_query_keymap_reply_t> keymap(xcb_query_keymap_reply(c(), xcb_query_keymap(c()), nullptr));
  if (!keymap) return std::unexpected(simulating_failure("could not read which keys are down"));
  KeycodeBits down{};
  std::memcpy(down.data(), keymap->keys, down.size());
  return down;
}

std::expected<XTestKeyboard::ClearedModifiers, std::string> XTestKeyboard::modifiers_to_clear() const {
  Reply<xcb_get_modifier_mapping_reply_t> modifiers(
      xcb_get_modifier_mapping_reply(c(), xcb_get_modifier_mapping(c()), nullptr));
  const auto down = keys_down();
  Reply<xcb_query_pointer_reply_t> pointer(
      xcb_query_pointer_reply(c(), xcb_query_pointer(c(), m_x.root()), nullptr));
  if (!modifiers || !down || !pointer)
    return std::unexpected(simulating_failure("could not read the modifier state"));
  ClearedModifiers cleared;
  const int per = modifiers->keycodes_per_modifier;
  const xcb_keycode_t* keycodes = xcb_get_modifier_mapping_keycodes(modifiers.get());
  for (const int row : {kShiftRow, kMod5Row}) {
    for (int i = 0; i < per; ++i) {
      const Keycode keycode = keycodes[row * per + i];
      if (keycode && has_keycode(*down, keycode) &&
          std::find(cleared.released.begin(), cleared.released.end(), keycode) == cleared.released.end())
        cleared.released.push_back(keycode);
    }
  }
  if (pointer->mask & XCB_MOD_MASK_LOCK) {
    for (int i = 0; i < per && !cleared.caps_lock; ++i)
      if (keycodes[kLockRow * per + i]) cleared.caps_lock = keycodes[kLockRow * per + i];
  }
  return cleared;
}

std::expected<void, std::string> XTestKeyboard::clear_modifiers(const ClearedModifiers& cleared) {
  for (const Keycode keycode : cleared.released)
    send(XCB_KEY_RELEASE, keycode);
  if (cleared.caps_lock) {
    send(XCB_KEY_PRESS, *cleared.caps_lock);
    send(XCB_KEY_RELEASE, *cleared.caps_lock);
  }
  return check();
}

void XTestKeyboard::restore_modifiers(const ClearedModifiers& cleared) {
  if (cleared.caps_lock) {
    send(XCB_KEY_PRESS, *cleared.caps_lock);
    send(XCB_KEY_RELEASE, *cleared.caps_lock);
  }
  for (const Keycode keycode : cleared.released)
    send(XCB_KEY_PRESS, keycode);
}

}  // namespace tolvar::computer_use::x11
