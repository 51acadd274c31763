#include "computer-use/x11/xtest_input.h"

#include <algorithm>
#include <optional>
#include <stop_token>
#include <vector>

#include <fmt/format.h>
#include <xcb/xtest.h>

#include "base/runtime/sleep.h"
#include "base/text/char_boundary.h"
#include "base/text/utf8.h"
#include "base/try.h"
#include "computer-use/x11/keysyms.h"
#include "computer-use/x11/typing_plan.h"
#include "computer-use/x11/x_connection.h"

namespace tolvar::computer_use::x11 {
namespace {

// Rows of the modifier map.
constexpr int kShiftRow = 0;
constexpr int kLockRow = 1;
constexpr int kMod5Row = 7;

std::u32string decode(std::string_view text) {
  std::u32string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t next = base::text::ceil_char_boundary(text, at + 1);
    out.push_back(base::text::single_scalar(text.substr(at, next - at)).value_or(U'\uFFFD'));
    at = next;
  }
  return out;
}

// A Char key that key_event pressed: how it was pressed, so that its release undoes exactly that.
struct HeldChar {
  char32_t character = 0;
  Keycode keycode = 0;
  bool shift = false;
  bool remapped = false;
};

class XTestInput final : public InputService {
 public:
  XTestInput(std::shared_ptr<XConnection> x, XTestOptions options) : m_x(std::move(x)), m_options(options) {}

  bool alive() const override { return m_x->alive(); }

  std::expected<CursorPos, std::string> cursor() override {
    Reply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(c(), xcb_query_pointer(c(), m_x->root()), nullptr));
    if (!reply) return std::unexpected(simulating("could not get the current mouse location"));
    return CursorPos{reply->root_x, reply->root_y};
  }

  std::expected<void, std::string> button(MouseButton button, bool down) override {
    const std::uint8_t detail = button == MouseButton::Left ? 1 : button == MouseButton::Middle ? 2 : 3;
    send(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, detail);
    return check();
  }

  std::expected<void, std::string> wheel(ScrollDirection direction, std::int32_t clicks) override {
    // X has no wheel axis in the core protocol: each notch is a click of button 4 (up), 5 (down),
    // 6 (left) or 7 (right).
    if (clicks < 0) {
      direction = direction == ScrollDirection::Up     ? ScrollDirection::Down
                  : direction == ScrollDirection::Down ? ScrollDirection::Up
                  : direction == ScrollDirection::Left ? ScrollDirection::Right
                                                       : ScrollDirection::Left;
    }
    const std::uint8_t detail = direction == ScrollDirection::Up     ? 4
                                : direction == ScrollDirection::Down ? 5
                                : direction == ScrollDirection::Left ? 6
                                                                     : 7;
    const std::int64_t notches = clicks < 0 ? -std::int64_t{clicks} : clicks;
    for (std::int64_t i = 0; i < notches; ++i) {
      send(XCB_BUTTON_PRESS, detail);
      send(XCB_BUTTON_RELEASE, detail);
    }
    return check();
  }

  std::expected<void, std::string> key(const Key& key, bool down) override {
    const KeyboardMap map = TRY(keyboard_map());
    if (!down) return release_key(key, map);
    if (key.kind == KeyKind::Char) {
      if (std::any_of(m_held_chars.begin(), m_held_chars.end(),
                      [&](const HeldChar& h) { return h.character == key.character; }))
        return press_again(key.character);
    }
    const Keysym keysym = key_keysym(key);
    if (key.kind != KeyKind::Char) {
      const auto named = std::find_if(m_held_named.begin(), m_held_named.end(),
                                      [&](const auto& h) { return h.first == keysym; });
      if (named != m_held_named.end()) {
        send(XCB_KEY_PRESS, named->second);
        return check();
      }
    }
    HeldChar held{.character = key.character};
    if (auto stroke = find_stroke(map, keysym)) {
      held.keycode = stroke->keycode;
      // A character on the shifted level is pressed with Shift; named keys are pressed as they are.
      held.shift = key.kind == KeyKind::Char && stroke->shift;
    } else {
      auto spare = free_spare(map);
      if (!spare) return std::unexpected(std::string("there were no empty keycodes that could be used"));
      TRY(remap(*spare, keysym));
      held.keycode = *spare;
      held.remapped = true;
    }
    if (held.shift) send_key(XCB_KEY_PRESS, find_stroke(map, kShiftL));
    send(XCB_KEY_PRESS, held.keycode);
    if (auto pressed = check(); !pressed) {
      // Nothing is remembered for a failed press, so its spare keycode must not stay taken.
      if (held.remapped) (void)unmap(held.keycode);
      return pressed;
    }
    if (key.kind == KeyKind::Char)
      m_held_chars.push_back(held);
    else if (held.remapped)
      m_held_named.emplace_back(keysym, held.keycode);
    return {};
  }

  std::expected<void, std::string> text(std::string_view text) override {
    const std::u32string characters = decode(text);
    if (characters.empty()) return {};
    const KeyboardMap map = TRY(keyboard_map());
    std::vector<Keycode> spares = map.spare_keycodes();
    std::erase_if(spares, [&](Keycode k) { return held_spare(k); });
    auto plan = plan_typing(characters, map, spares);
    if (!plan) return std::unexpected(std::string("there were no empty keycodes that could be used"));

    const ClearedModifiers cleared = TRY(clear_modifiers());
    const auto shift = find_stroke(map, kShiftL);
    std::expected<void, std::string> result;
    for (const TypingSegment& segment : plan->segments) {
      if (segment.reuses_keycodes) settle();
      if (!segment.remap.empty()) {
        result = change_rows(segment.remap, "error when mapping keycode to keysym");
        if (!result) break;
      }
      for (const Stroke& stroke : segment.strokes) {
        if (stroke.shift) send_key(XCB_KEY_PRESS, shift);
        send(XCB_KEY_PRESS, stroke.keycode);
        send(XCB_KEY_RELEASE, stroke.keycode);
        if (stroke.shift) send_key(XCB_KEY_RELEASE, shift);
      }
      result = check();
      if (!result) break;
      m_last_spare_stroke = clock().now();
    }
    if (!plan->used_spares.empty()) {
      settle();
      std::vector<std::pair<Keycode, Keysym>> nothing;
      for (const Keycode keycode : plan->used_spares)
        nothing.emplace_back(keycode, 0);
      auto restored = change_rows(nothing, "error when unmapping keysym");
      if (result && !restored) result = std::move(restored);
    }
    restore_modifiers(cleared);
    if (auto checked = check(); result && !checked) result = std::move(checked);
    return result;
  }

 private:
  struct ClearedModifiers {
    std::vector<Keycode> released{};
    std::optional<Keycode> caps_lock{};
  };

  xcb_connection_t* c() const { return m_x->get(); }
  base::runtime::MonotonicClock& clock() const {
    return m_options.clock ? *m_options.clock : base::runtime::steady_monotonic_clock();
  }

  static std::string simulating(std::string_view detail) {
    return fmt::format("simulating input failed: ({})", detail);
  }

  void send(std::uint8_t type, std::uint8_t detail) {
    m_pending.push_back(
        xcb_test_fake_input_checked(c(), type, detail, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0));
  }
  void send_key(std::uint8_t type, const std::optional<Stroke>& stroke) {
    if (stroke) send(type, stroke->keycode);
  }

  // Flushes the events sent since the last check and reports the first error the server gave.
  std::expected<void, std::string> check() {
    std::optional<std::string> first;
    for (const xcb_void_cookie_t cookie : m_pending) {
      if (xcb_generic_error_t* error = xcb_request_check(c(), cookie)) {
        if (!first) first = x_error_text(*error);
        std::free(error);
      }
    }
    m_pending.clear();
    if (!m_x->alive()) return std::unexpected(simulating("the X connection is closed"));
    if (first) return std::unexpected(simulating(*first));
    return {};
  }

  std::expected<KeyboardMap, std::string> keyboard_map() const {
    const xcb_setup_t* setup = xcb_get_setup(c());
    const Keycode first = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
        c(), xcb_get_keyboard_mapping(c(), first, static_cast<std::uint8_t>(count)), nullptr));
    if (!reply) return std::unexpected(simulating("could not read the keyboard map"));
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
    return KeyboardMap{.min_keycode = first,
                       .per_keycode = reply->keysyms_per_keycode,
                       .keysyms = std::vector<Keysym>(
                           keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(reply.get()))};
  }

  std::expected<void, std::string> remap(Keycode keycode, Keysym keysym) {
    // The keysym on both levels, so Shift makes no difference.
    const xcb_keysym_t both[2] = {keysym, keysym};
    xcb_generic_error_t* error =
        xcb_request_check(c(), xcb_change_keyboard_mapping_checked(c(), 1, keycode, 2, both));
    if (!error) return {};
    std::string text = fmt::format("error when mapping keycode to keysym: ({})", x_error_text(*error));
    std::free(error);
    return std::unexpected(std::move(text));
  }

  // Sets each keycode of `changes` to its keysym on both levels (0: to nothing), one request per keycode:
  // rewriting the keycodes between them as well would need fewer requests, but the server turns rows
  // written through the core protocol into its own form, so untouched keys would come back changed.
  std::expected<void, std::string> change_rows(const std::vector<std::pair<Keycode, Keysym>>& changes,
                                               std::string_view failure) {
    std::vector<xcb_void_cookie_t> cookies;
    for (const auto& [keycode, keysym] : changes) {
      const xcb_keysym_t both[2] = {keysym, keysym};
      cookies.push_back(xcb_change_keyboard_mapping_checked(c(), 1, keycode, 2, both));
    }
    std::optional<std::string> first;
    for (const xcb_void_cookie_t cookie : cookies) {
      if (xcb_generic_error_t* error = xcb_request_check(c(), cookie)) {
        if (!first) first = fmt::format("{}: ({})", failure, x_error_text(*error));
        std::free(error);
      }
    }
    if (first) return std::unexpected(std::move(*first));
    return {};
  }

  std::expected<void, std::string> unmap(Keycode keycode) {
    const xcb_keysym_t none[2] = {0, 0};
    xcb_generic_error_t* error =
        xcb_request_check(c(), xcb_change_keyboard_mapping_checked(c(), 1, keycode, 2, none));
    if (!error) return {};
    std::string text = fmt::format("error when unmapping keysym: ({})", x_error_text(*error));
    std::free(error);
    return std::unexpected(std::move(text));
  }

  // Waits until clients had time to read every stroke made on a spare keycode.
  void settle() {
    m_x->sync();
    auto& clk = clock();
    (void)base::runtime::sleep_until(clk, m_last_spare_stroke + m_options.remap_settle, std::stop_token{});
  }

  bool held_spare(Keycode keycode) const {
    return std::any_of(m_held_chars.begin(), m_held_chars.end(),
                       [&](const HeldChar& h) { return h.remapped && h.keycode == keycode; }) ||
           std::any_of(m_held_named.begin(), m_held_named.end(),
                       [&](const auto& h) { return h.second == keycode; });
  }

  std::optional<Keycode> free_spare(const KeyboardMap& map) const {
    for (const Keycode spare : map.spare_keycodes())
      if (!held_spare(spare)) return spare;
    return std::nullopt;
  }

  std::expected<void, std::string> press_again(char32_t character) {
    const auto held = std::find_if(m_held_chars.begin(), m_held_chars.end(),
                                   [&](const HeldChar& h) { return h.character == character; });
    send(XCB_KEY_PRESS, held->keycode);
    return check();
  }

  std::expected<void, std::string> release_key(const Key& key, const KeyboardMap& map) {
    if (key.kind == KeyKind::Char) {
      const auto held = std::find_if(m_held_chars.begin(), m_held_chars.end(),
                                     [&](const HeldChar& h) { return h.character == key.character; });
      if (held != m_held_chars.end()) {
        const HeldChar h = *held;
        m_held_chars.erase(held);
        send(XCB_KEY_RELEASE, h.keycode);
        if (h.shift) send_key(XCB_KEY_RELEASE, find_stroke(map, kShiftL));
        TRY(check());
        if (h.remapped) {
          m_last_spare_stroke = clock().now();
          settle();
          TRY(unmap(h.keycode));
        }
        return {};
      }
    }
    const Keysym keysym = key_keysym(key);
    const auto named = std::find_if(m_held_named.begin(), m_held_named.end(),
                                    [&](const auto& h) { return h.first == keysym; });
    if (named != m_held_named.end()) {
      const Keycode keycode = named->second;
      m_held_named.erase(named);
      send(XCB_KEY_RELEASE, keycode);
      TRY(check());
      m_last_spare_stroke = clock().now();
      settle();
      return unmap(keycode);
    }
    // A key that is not held: releasing its key, if it has one, is harmless and frees it should
    // another client have pressed it through XTest.
    if (auto stroke = find_stroke(map, keysym)) {
      send(XCB_KEY_RELEASE, stroke->keycode);
      return check();
    }
    return {};
  }

  // Releases Shift and the third-level shift (AltGr) and turns Caps Lock off, so that every keysym is
  // typed as the plan says; Ctrl, Alt and Super stay as they are, held on purpose for shortcuts.
  std::expected<ClearedModifiers, std::string> clear_modifiers() {
    Reply<xcb_get_modifier_mapping_reply_t> modifiers(
        xcb_get_modifier_mapping_reply(c(), xcb_get_modifier_mapping(c()), nullptr));
    Reply<xcb_query_keymap_reply_t> keymap(xcb_query_keymap_reply(c(), xcb_query_keymap(c()), nullptr));
    Reply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(c(), xcb_query_pointer(c(), m_x->root()), nullptr));
    if (!modifiers || !keymap || !pointer)
      return std::unexpected(simulating("could not read the modifier state"));
    ClearedModifiers cleared;
    const int per = modifiers->keycodes_per_modifier;
    const xcb_keycode_t* keycodes = xcb_get_modifier_mapping_keycodes(modifiers.get());
    for (const int row : {kShiftRow, kMod5Row}) {
      for (int i = 0; i < per; ++i) {
        const Keycode keycode = keycodes[row * per + i];
        if (keycode && (keymap->keys[keycode / 8] & (1 << (keycode % 8))) &&
            std::find(cleared.released.begin(), cleared.released.end(), keycode) == cleared.released.end())
          cleared.released.push_back(keycode);
      }
    }
    if (pointer->mask & XCB_MOD_MASK_LOCK) {
      for (int i = 0; i < per && !cleared.caps_lock; ++i)
        if (keycodes[kLockRow * per + i]) cleared.caps_lock = keycodes[kLockRow * per + i];
    }
    for (const Keycode keycode : cleared.released)
      send(XCB_KEY_RELEASE, keycode);
    if (cleared.caps_lock) {
      send(XCB_KEY_PRESS, *cleared.caps_lock);
      send(XCB_KEY_RELEASE, *cleared.caps_lock);
    }
    TRY(check());
    return cleared;
  }

  void restore_modifiers(const ClearedModifiers& cleared) {
    if (cleared.caps_lock) {
      send(XCB_KEY_PRESS, *cleared.caps_lock);
      send(XCB_KEY_RELEASE, *cleared.caps_lock);
    }
    for (const Keycode keycode : cleared.released)
      send(XCB_KEY_PRESS, keycode);
  }

  std::shared_ptr<XConnection> m_x;
  XTestOptions m_options;
  std::vector<xcb_void_cookie_t> m_pending;
  std::vector<HeldChar> m_held_chars;
  // Named keys whose keysym the map lacked, pressed on a spare keycode: keysym and keycode.
  std::vector<std::pair<Keysym, Keycode>> m_held_named;
  base::runtime::MonoTime m_last_spare_stroke{};
};

}  // namespace

std::expected<std::unique_ptr<InputService>, std::string> open_xtest_input(XTestOptions options) {
  auto x = XConnection::open();
  if (!x) return std::unexpected(std::move(x).error());
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data((*x)->get(), &xcb_test_id);
  if (!extension || !extension->present)
    return std::unexpected(std::string("the X server has no XTEST extension"));
  return std::make_unique<XTestInput>(std::move(*x), options);
}

}  // namespace tolvar::computer_use::x11
