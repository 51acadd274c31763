#include "computer-use/x11/xtest_input.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>
#include <xcb/xtest.h>
#include "computer-use/x11/xkb_protocol.h"

#include "base/file_descriptor.h"
#include "base/runtime/sleep.h"
#include "base/try.h"
#include "computer-use/x11/key_receiver.h"
#include "computer-use/x11/keysyms.h"
#include "computer-use/x11/map_change_events.h"
#include "computer-use/x11/pressed_keys_record.h"
#include "computer-use/x11/reading_watch.h"
#include "computer-use/x11/spare_slots.h"
#include "computer-use/x11/text_under_map.h"
#include "computer-use/x11/typing_focus.h"
#include "computer-use/x11/typist_rows.h"
#include "computer-use/x11/x_connection.h"
#include "computer-use/x11/xtest_keyboard.h"

namespace tolvar::computer_use::x11 {
namespace {

// How soon to ask again while an answer to a ping, or a sign of a process, may still come, or another
// run may give rows back.
constexpr std::chrono::milliseconds kAnswerPoll{50};
// How soon to ask again whether the window has read a text: its answer is due within milliseconds, and the
// call's own answer waits for it.
constexpr std::chrono::milliseconds kReadPoll{10};
// The longest wait suggested before asking again when only the last resort would free slots.
constexpr std::chrono::milliseconds kLongestRetry{1000};
// How often closing looks for answers, and an idle service for rows it may give back.
constexpr std::chrono::milliseconds kClosePoll{20};
constexpr std::chrono::milliseconds kGiveBackPoll{200};

std::string not_kept(Keysym keysym) {
  return fmt::format("error when mapping keycode to keysym: (the X server did not keep keysym {:#x})",
                     keysym);
}

// A key that `key` pressed and has not released: how it was pressed, so that its release undoes exactly
// that.
struct HeldKey {
  Keysym keysym = 0;
  Stroke stroke{};
};

bool xkb_available(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_xkb_id);
  if (!extension || !extension->present) return false;
  Reply<xcb_xkb_use_extension_reply_t> used(xcb_xkb_use_extension_reply(
      c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
  return used && used->supported;
}

base::runtime::MonotonicClock& clock_of(const XTestOptions& options) {
  return options.clock ? *options.clock : base::runtime::steady_monotonic_clock();
}

class XTestInput final : public InputService {
 public:
  XTestInput(std::shared_ptr<XConnection> x, XTestOptions options, bool xkb, std::uint32_t tag)
      : m_x(std::move(x)),
        m_options(options),
        m_clock(clock_of(options)),
        m_keyboard(*m_x, xkb),
        m_watch(
            *m_x, tag, ReadingOptions{.patience = options.patience, .last_resort = options.last_resort},
            m_clock, [this] { set_root_mask(root_mask() | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY); },
            [this] { return map_change_waiting(); }),
        m_rows(
            *m_x, xkb,
            TypistRows::Hooks{.pid_of = [this](Receiver r) { return m_watch.pid(r); },
                              .adopted = [this](Receiver r, std::uint32_t pid) { m_watch.adopted(r, pid); }},
            m_clock),
        m_focus(m_watch.receivers()) {}

  // The keyboard map as it was before: the written rows go back to nothing once their receivers have
  // shown that they read them (waiting up to close_wait); the others stay, recorded for the next run.
  ~XTestInput() override {
    stop_taking_events();
    if (!m_x->alive()) return;
    wait_for_readers();
    m_rows.clear_read({});
    if (m_pressed) m_pressed->close(held_keycodes(), m_quieted);
    // Handled before the connection closes: a request still on its way when it does may be dropped.
    m_x->sync();
  }

  // Takes over the rows of runs that have ended and lets go of the keys they left down.
  void start() {
    if (m_keyboard.xkb()) watch_map_changes(*m_x);
    if (auto record = PressedKeysRecord::open(*m_x)) m_pressed.emplace(std::move(*record));
    const PressedKeysRecord::Others ended = m_pressed ? m_pressed->take_ended() : PressedKeysRecord::Others{};
    m_rows.start(m_keyboard, ended);
    if (!ended.quieted.empty()) {
      turn_repeat_on(ServerGrab(*m_x), ended.quieted);
      (void)m_keyboard.check();
    }
    set_root_mask(root_mask());
    xcb_flush(c());
  }

  // Starts the thread that takes events while the service is idle. Without it (no eventfd or thread to
  // be had) they are taken at the service's next use, as ever.
  void take_events_meanwhile() {
    m_wake = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_wake) return;
    try {
      m_taker = std::jthread([this](std::stop_token stop) { take_events_while_idle(stop); });
    } catch (const std::system_error&) {
    }
  }

  XTestInput(const XTestInput&) = delete;
  XTestInput& operator=(const XTestInput&) = delete;

  bool alive() const override { return m_x->alive(); }

  std::expected<CursorPos, std::string> cursor() override {
    const std::lock_guard lock(m_mutex);
    end_text();
    Reply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(c(), xcb_query_pointer(c(), m_x->root()), nullptr));
    if (!reply) return std::unexpected(simulating_failure("could not get the current mouse location"));
    return CursorPos{reply->root_x, reply->root_y};
  }

  std::expected<void, std::string> button(MouseButton button, Press press) override {
    const std::lock_guard lock(m_mutex);
    end_text();
    const std::uint8_t detail = button == MouseButton::Left ? 1 : button == MouseButton::Middle ? 2 : 3;
    m_keyboard.send(press == Press::Down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, detail);
    return m_keyboard.check();
  }

  std::expected<void, std::string> wheel(ScrollDirection direction, std::int32_t clicks) override {
    const std::lock_guard lock(m_mutex);
    end_text();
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
      m_keyboard.send(XCB_BUTTON_PRESS, detail);
      m_keyboard.send(XCB_BUTTON_RELEASE, detail);
    }
    return m_keyboard.check();
  }

  std::expected<void, std::string> key(const Key& key, Press press) override {
    const std::lock_guard lock(m_mutex);
    m_last_typed = m_clock.now();
    const Keysym keysym = key_keysym(key);
    if (press == Press::Up) return release_key(keysym);
    // The stroke is found on the keyboard map in force as it goes out: nothing changes the map meanwhile.
    const ServerGrab grab(*m_x);
    if (auto held = held_key(keysym); held != m_held.end()) {
      end_text();
      const Stroke stroke = held->stroke;
      const std::vector<KeyReceiver> receivers = {m_watch.current()};
      m_keyboard.send(XCB_KEY_PRESS, stroke.keycode);
      auto pressed = m_keyboard.check();
      note_strokes({stroke}, receivers);
      return pressed;
    }
    KeyboardMap map = TRY(m_rows.read_map());
    take_events();
    // A tap of a text goes where the text began, like its parts, and on the map they were typed for (see
    // `text`).
    const bool in_text = m_focus.continues({&keysym, 1});
    const Stroke stroke = TRY(place(grab, {&keysym, 1}, map)).front();
    const std::vector<KeyReceiver> receivers = {m_watch.current()};
    TRY(next_part({&keysym, 1}, receivers.front().window));
    // A character, and any key written on a spare keycode, is struck in its group and on its level; the
    // layout's named keys are pressed as they are. A key written for a character the layout lacks gives
    // that character whatever is latched or locked (Caps Lock would make a receiver read another case),
    // and so does a tap between the parts of a text, which are typed so.
    const bool exact = key.kind == KeyKind::Char || slots().holds(stroke.keycode);
    const bool shifted = exact && stroke.shift;
    const bool clears = slots().holds(stroke.keycode) || in_text;
    std::optional<XTestKeyboard::ClearedModifiers> cleared;
    // Without XKB, reading them also finds the Shift key that gives the stroke its level.
    if (clears || (shifted && !m_keyboard.xkb())) {
      XTestKeyboard::ClearedModifiers found = TRY(m_keyboard.modifiers_to_clear(map));
      if (clears) cleared = std::move(found);
    }
    HeldKey held{.keysym = keysym, .stroke = stroke};
    // What goes down: the key, which stays down, and without XKB the Shift key that gives it its level and
    // Caps Lock's key, which turns Caps Lock off and on again around it.
    std::vector<Keycode> pressing = {stroke.keycode};
    if (const auto shift = m_keyboard.shift_key(); shift && shifted) pressing.push_back(*shift);
    if (cleared && cleared->caps_lock) pressing.push_back(*cleared->caps_lock);
    std::set<Keycode> holding = held_keycodes();
    holding.insert(stroke.keycode);
    const Quieted quieted = TRY(quiet(grab, pressing, holding));
    if (cleared) {
      if (auto let_go = m_keyboard.clear_modifiers(*cleared); !let_go) {
        unquiet(grab, quieted, held_keycodes());
        (void)m_keyboard.check();
        return let_go;
      }
    }
    std::optional<XTestKeyboard::GroupState> group;
    std::expected<void, std::string> pressed;
    if (exact && m_keyboard.xkb()) {
      if (auto read = m_keyboard.read_group()) {
        group = *read;
        if (group->effective != stroke.group) pressed = m_keyboard.lock_group(stroke.group);
      } else {
        pressed = std::unexpected(std::move(read).error());
      }
    }
    if (pressed) {
      // The press carries its level; the release that comes later need not.
      if (shifted) m_keyboard.lock_shift_later(true);
      m_keyboard.send(XCB_KEY_PRESS, stroke.keycode);
      if (shifted) m_keyboard.lock_shift_later(false);
    }
    // The event carries the group it was pressed in; the user's group comes back at once, and so do the
    // modifiers let go of.
    if (group && group->effective != stroke.group) m_keyboard.lock_group_later(group->locked);
    if (cleared) m_keyboard.restore_modifiers(*cleared);
    // The keys pressed around it are up again; the key stays quiet until its release.
    unquiet(grab, quieted, holding);
    if (auto checked = m_keyboard.check(); pressed && !checked) pressed = std::move(checked);
    // Noted whatever became of the press: one that may have gone out keeps its slot all the same.
    note_strokes({stroke}, receivers);
    if (!pressed) {
      end_text();
      unquiet(grab, quieted, held_keycodes());
      (void)m_keyboard.check();
      return pressed;
    }
    m_held.push_back(held);
    return {};
  }

  std::expected<TypingRoom, std::string> prepare(std::string_view text) override {
    const std::lock_guard lock(m_mutex);
    m_last_typed = m_clock.now();
    m_focus.begin(text);
    m_text.begin();
    const std::vector<Keysym> keysyms = text_keysyms(text);
    take_events();
    m_watch.learn(slots(), m_serial);
    // Programs found with events queued are woken meanwhile.
    wake_taker();
    const std::vector<Keycode> pinned = pinned_keycodes();
    const base::runtime::MonoTime now = m_clock.now();
    const std::optional<Receiver> target = typing_target();
    auto given_up = [&](Receiver r) { return m_watch.given_up(r, target, now); };
    // What the slots give now, what they would give once the receivers that may show any moment that
    // they read have done so, and once the last resort has freed what it will.
    SlotPlan soon;
    SlotPlan later;
    std::optional<ServerGrab> grab(std::in_place, *m_x);
    const TypistRows::Written written = TRY(m_rows.write(*grab, keysyms.size(), [&](const KeyboardMap& map) {
      soon = slots().plan(map, keysyms, pinned,
                          [&](Receiver r) { return given_up(r) || m_watch.outlook(r, target, now).soon; });
      later = slots().plan(map, keysyms, pinned, [&](Receiver r) {
        const WaitOutlook outlook = m_watch.outlook(r, target, now);
        return given_up(r) || outlook.soon || outlook.later;
      });
      return slots().plan(map, keysyms, pinned, given_up);
    }));
    grab.reset();
    const KeyboardMap& map = written.map;
    TypingRoom room{.typeable = written.plan.covered};
    std::set<Keysym> kept;
    for (std::size_t at = 0; at < room.typeable; ++at) {
      if (kept.contains(keysyms[at])) continue;
      if (slots().find(map, keysyms[at])) {
        kept.insert(keysyms[at]);
      } else {
        room.typeable = at;
        room.shortfall = not_kept(keysyms[at]);
        break;
      }
    }
    if (room.typeable < keysyms.size() && room.shortfall.empty()) {
      room.shortfall = shortfall(map, pinned, written, target);
      if (written.others_hold_rows || soon.covered > written.plan.covered) {
        room.retry_after = kAnswerPoll;
      } else if (later.covered > written.plan.covered && written.plan.blocked_by) {
        const auto wait = m_watch.outlook(*written.plan.blocked_by, target, now).later;
        room.retry_after = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(
                                          wait.value_or(std::chrono::nanoseconds(kAnswerPoll))),
                                      kAnswerPoll, kLongestRetry);
      }
    }
    set_root_mask(root_mask());
    xcb_flush(c());
    return room;
  }

  std::expected<void, std::string> text(std::string_view text) override {
    const std::lock_guard lock(m_mutex);
    m_last_typed = m_clock.now();
    const std::vector<Keysym> keysyms = text_keysyms(text);
    if (keysyms.empty()) return {};
    // A part of a text goes where the text began, or nowhere, and under the keyboard map in force: the map
    // is read, the focus checked, and the strokes found and sent, with no other client's request between.
    // The map's reply comes after every event the server sent before the grab: a change of the map by
    // another program while the text's window had strokes of it to read is known before this part goes.
    const ServerGrab grab(*m_x);
    KeyboardMap map = TRY(m_rows.read_map());
    take_events();
    // Every stroke is known, and every row it needs written, before the first goes out.
    const std::vector<Stroke> strokes = TRY(place(grab, keysyms, map));
    // Where the strokes go, as the focus is before them (and after them, see below).
    std::vector<KeyReceiver> receivers = {m_watch.current()};
    TRY(next_part(keysyms, receivers.front().window));

    const XTestKeyboard::ClearedModifiers cleared = TRY(m_keyboard.modifiers_to_clear(map));
    std::vector<Keycode> pressing;
    for (const Stroke& stroke : strokes)
      pressing.push_back(stroke.keycode);
    // Without XKB a stroke's Shift is a key pressed too, and Caps Lock is turned off and on again by its key.
    const auto shift = m_keyboard.shift_key();
    if (shift && std::any_of(strokes.begin(), strokes.end(), [](const Stroke& s) { return s.shift; }))
      pressing.push_back(*shift);
    if (cleared.caps_lock) pressing.push_back(*cleared.caps_lock);
    // Recorded before they go down: a run killed among them leaves the next one to let go of them, and to
    // turn their autorepeat on again.
    const Quieted quieted = TRY(quiet(grab, pressing, held_keycodes()));
    if (auto let_go = m_keyboard.clear_modifiers(cleared); !let_go) {
      unquiet(grab, quieted, held_keycodes());
      (void)m_keyboard.check();
      return let_go;
    }
    std::optional<XTestKeyboard::GroupState> group;
    std::expected<void, std::string> result;
    if (m_keyboard.xkb()) {
      if (auto read = m_keyboard.read_group())
        group = *read;
      else
        result = std::unexpected(std::move(read).error());
    }
    std::optional<std::uint8_t> current;
    if (group) current = group->effective;
    if (result) result = m_keyboard.strike(strokes, current);
    if (group && current != group->effective) m_keyboard.lock_group_later(group->locked);
    m_keyboard.restore_modifiers(cleared);
    unquiet(grab, quieted, held_keycodes());
    if (auto checked = m_keyboard.check(); result && !checked) result = std::move(checked);
    // The strokes may have sent later keys elsewhere (a key another client grabs): strokes on written rows
    // keep their slots for that receiver as well. Those on the layout's keys need no look: no slot waits on
    // them, and the text's next part finds that its keys go elsewhere.
    if (std::any_of(strokes.begin(), strokes.end(),
                    [&](const Stroke& stroke) { return slots().holds(stroke.keycode); })) {
      const KeyReceiver after = m_watch.current();
      if (std::find(receivers.begin(), receivers.end(), after) == receivers.end()) receivers.push_back(after);
    }
    // Noted whatever became of them: a stroke that may have gone out keeps its slot all the same.
    note_strokes(strokes, receivers);
    if (!result) end_text();
    return result;
  }

  std::expected<TypingRead, std::string> typing_read() override {
    const std::lock_guard lock(m_mutex);
    if (!m_focus.typing()) return TypingRead{};
    take_events();
    m_watch.learn(slots(), m_serial);
    wake_taker();
    // Every event the server sent so far, a change of the map by another program among them.
    m_x->sync();
    take_events();
    set_root_mask(root_mask());
    xcb_flush(c());
    const Receiver target = m_focus.target();
    if (auto failure = m_text.failure(m_watch.receivers().name(target), /*rest=*/false)) {
      end_text();
      return std::unexpected(std::move(*failure));
    }
    const auto unread = slots().unread();
    if (!unread.contains(target) || !m_text.unread(slots().read_up_to(target))) return TypingRead{};
    // A window that cannot show how far it has read, or will not read for now (its program is stopped),
    // leaves nothing to wait for.
    if (!m_watch.outlook(target, target, m_clock.now()).soon) return TypingRead{};
    return TypingRead{.retry_after = kReadPoll};
  }

  std::expected<void, std::string> release_stray_keys() override {
    const std::lock_guard lock(m_mutex);
    end_text();
    // Keys of its own are let go of under a grab, like every key it sends: what the server does with the
    // keyboard's description meanwhile is then known to be its doing.
    const ServerGrab grab(*m_x);
    m_rows.survey();
    const KeyboardMap map = TRY(m_rows.read_map());
    const PressedKeysRecord::Others pressed =
        m_pressed ? m_pressed->take_ended() : PressedKeysRecord::Others{};
    const auto down = TRY(m_keyboard.keys_down());
    std::set<Keycode> stray = pressed.ended;
    for (const Keycode keycode : m_rows.off_layout(map))
      stray.insert(keycode);
    // A key held on purpose through `key`, here or by another running typist, stays down until its own
    // release.
    const std::set<Keycode> held = held_keycodes();
    for (const Keycode keycode : stray)
      if (has_keycode(down, keycode) && !held.contains(keycode) && !pressed.held.contains(keycode))
        m_keyboard.send(XCB_KEY_RELEASE, keycode);
    if (!pressed.quieted.empty()) turn_repeat_on(grab, pressed.quieted);
    return m_keyboard.check();
  }

 private:
  xcb_connection_t* c() const { return m_x->get(); }
  SpareSlots& slots() { return m_rows.slots(); }

  // The events the typist's connection takes on the root window: answers to pings (with every event
  // about the root window's children) while one is out, and changes of its properties, among them the
  // other runs' records, while rows are held that another run may want.
  std::uint32_t root_mask() const {
    std::uint32_t mask = 0;
    if (m_watch.awaiting_answers()) mask |= XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    if (m_rows.holds_rows()) mask |= XCB_EVENT_MASK_PROPERTY_CHANGE;
    return mask;
  }

  void set_root_mask(std::uint32_t mask) {
    if (mask == m_root_mask) return;
    xcb_change_window_attributes(c(), m_x->root(), XCB_CW_EVENT_MASK, &mask);
    m_root_mask = mask;
  }

  // The keys held down through `key`.
  std::set<Keycode> held_keycodes() const {
    std::set<Keycode> held;
    for (const HeldKey& h : m_held)
      held.insert(h.stroke.keycode);
    return held;
  }

  std::vector<Keycode> pinned_keycodes() const {
    std::vector<Keycode> pinned;
    for (const HeldKey& held : m_held)
      pinned.push_back(held.stroke.keycode);
    return pinned;
  }

  // Keys whose autorepeat `quiet` turned off, and every key's autorepeat as it was before.
  struct Quieted {
    std::vector<Keycode> keys{};
    KeycodeBits before{};
  };

  // Turns off the autorepeat of the keys of `pressing` that repeat, which are about to go down (and
  // `holding` to be held down after), unless this run turned it off already; `unquiet` turns it on again
  // once they are up. An X server that is starved between a key's press and its release for longer than
  // the autorepeat delay would repeat the key. Recorded before, with the keys: a run killed before it
  // turned their autorepeat on again leaves that to the next.
  std::expected<Quieted, std::string> quiet(const ServerGrab& grab, std::span<const Keycode> pressing,
                                            const std::set<Keycode>& holding) {
    Quieted quieted{.before = TRY(m_keyboard.repeating())};
    KeycodeBits repeating = quieted.before;
    for (const Keycode keycode : pressing) {
      if (!has_keycode(quieted.before, keycode) || !m_quieted.insert(keycode).second) continue;
      quieted.keys.push_back(keycode);
      set_keycode(repeating, keycode, false);
    }
    if (m_pressed) m_pressed->note(grab, pressing, holding, m_quieted);
    m_keyboard.set_repeating(repeating, quieted.keys);
    return quieted;
  }

  // Turns the autorepeat that `quiet` turned off under the same grab on again, save that of keys that stay
  // held down (`holding`), and records what this run holds then.
  void unquiet(const ServerGrab& grab, const Quieted& quieted, const std::set<Keycode>& holding) {
    KeycodeBits repeating = quieted.before;
    for (const Keycode keycode : quieted.keys) {
      if (holding.contains(keycode))
        set_keycode(repeating, keycode, false);
      else
        m_quieted.erase(keycode);
    }
    m_keyboard.set_repeating(repeating, quieted.keys);
    if (m_pressed) m_pressed->note(grab, {}, holding, m_quieted);
  }

  // Turns on again the autorepeat of `keycodes`, which this run or one that ended turned off, unless this
  // run holds one of them down, and records what this run holds then.
  void turn_repeat_on(const ServerGrab& grab, const std::set<Keycode>& keycodes) {
    const std::set<Keycode> holding = held_keycodes();
    std::vector<Keycode> changed;
    for (const Keycode keycode : keycodes)
      if (!holding.contains(keycode)) changed.push_back(keycode);
    if (auto repeating = m_keyboard.repeating(); repeating && !changed.empty()) {
      for (const Keycode keycode : changed) {
        set_keycode(*repeating, keycode, true);
        m_quieted.erase(keycode);
      }
      m_keyboard.set_repeating(*repeating, changed);
    }
    if (m_pressed) m_pressed->note(grab, {}, holding, m_quieted);
  }

  // The window the keys go to now, for the last resort; none while no window has unread strokes (it is
  // not needed then) or the keys go nowhere.
  std::optional<Receiver> typing_target() {
    if (slots().unread().empty()) return std::nullopt;
    const KeyReceiver receiver = m_watch.current();
    if (receiver.window == 0) return std::nullopt;
    return receiver.window;
  }

  // The strokes for all of `keysyms`, writing slots of spare keycodes for those the layout lacks (free
  // ones, or ones whose strokes have been read) under the caller's `grab`, in which `map` was read; `map`
  // is replaced when rows were written. Fails, before anything is struck, when the slots do not reach.
  std::expected<std::vector<Stroke>, std::string> place(const ServerGrab& grab,
                                                        std::span<const Keysym> keysyms, KeyboardMap& map) {
    slots().reconcile(map);
    const std::vector<Keycode> pinned = pinned_keycodes();
    const SlotPlan plan = slots().plan(map, keysyms, pinned);
    // Keys that the layout or the written rows carry already are struck whatever has been read: only a
    // plan that writes rows, or falls short, may change with what has been learnt since.
    if (!plan.rows.empty() || plan.covered < keysyms.size()) {
      take_events();
      m_watch.learn(slots(), m_serial);
      wake_taker();
      const base::runtime::MonoTime now = m_clock.now();
      const std::optional<Receiver> target = typing_target();
      const TypistRows::Written written =
          TRY(m_rows.write(grab, keysyms.size(), [&](const KeyboardMap& read) {
            return slots().plan(read, keysyms, pinned,
                                [&](Receiver r) { return m_watch.given_up(r, target, now); });
          }));
      map = written.map;
      set_root_mask(root_mask());
      if (written.plan.covered < keysyms.size())
        return std::unexpected(shortfall(map, pinned, written, target));
    }
    std::vector<Stroke> strokes;
    for (const Keysym keysym : keysyms) {
      const std::optional<Stroke> stroke = slots().find(map, keysym);
      if (!stroke) return std::unexpected(not_kept(keysym));
      strokes.push_back(*stroke);
    }
    return strokes;
  }

  // Why the slots do not reach for a text: other runs type with the spare keycodes, there are none at
  // all, too few for it, or those it could have hold characters that a window has not shown it read.
  std::string shortfall(const KeyboardMap& map, std::span<const Keycode> pinned,
                        const TypistRows::Written& written, std::optional<Receiver> target) const {
    if (written.others_hold_rows)
      return "another program is typing with the keys free for characters that the keyboard layout lacks";
    const std::size_t count = m_rows.slots().capacity(map, pinned);
    if (count == 0) return "there were no empty keycodes that could be used";
    if (!written.plan.blocked_by)
      return fmt::format(
          "the keyboard has keys for {} different characters that its layout lacks, and the text needs more",
          count);
    return "the keys free for characters that the keyboard layout lacks all hold characters that " +
           m_watch.why_held(*written.plan.blocked_by, target, m_clock.now());
  }

  // Before the strokes of `part` go out to `now`: when they continue the text being typed, fails if the
  // keyboard map changed under strokes of it that its window had not read, or if the focus moved
  // (TypingFocus). Strokes on keys of the layout are followed too, wherever they go: another program may
  // change the keyboard map before their receiver has read them.
  std::expected<void, std::string> next_part(std::span<const Keysym> part, Receiver now) {
    if (m_focus.continues(part)) {
      if (auto failure = m_text.failure(m_watch.receivers().name(m_focus.target()), /*rest=*/true)) {
        end_text();
        return std::unexpected(std::move(*failure));
      }
    }
    auto next = m_focus.next(part, now);
    if (!m_focus.typing()) m_text.end();
    return next;
  }

  void end_text() {
    m_focus.end();
    m_text.end();
  }

  // Another program changed the keyboard map: a window of the text being typed that had not read all of it
  // may read the rest with the new map.
  void map_changed() {
    if (!m_focus.typing()) return;
    const Receiver target = m_focus.target();
    if (slots().unread().contains(target)) m_text.changed(slots().read_up_to(target));
  }

  // Notes `strokes` as the typist's next stroke number, gone to `receivers`, and asks those that can
  // answer whether they have read them.
  void note_strokes(const std::vector<Stroke>& strokes, const std::vector<KeyReceiver>& receivers) {
    if (receivers.empty()) return;
    ++m_serial;
    for (const Stroke& stroke : strokes)
      for (const KeyReceiver& receiver : receivers)
        slots().struck(stroke, receiver.window, m_serial);
    if (m_focus.typing()) m_text.typed(m_serial, m_focus.typed());
    m_watch.struck(receivers);
    m_watch.ask(slots(), m_serial);
    m_rows.publish();
    set_root_mask(root_mask());
    xcb_flush(c());
    // The thread that takes events follows up on receivers that cannot answer.
    wake_taker();
  }

  // Takes the events that have come: answers to pings, windows destroyed, and changes of the other
  // runs' records. Reading those records again takes round trips, which read further events off the
  // connection into XCB's queue: they are taken too, since a poll of the connection no longer sees them.
  void take_events() {
    for (bool records_changed = true; records_changed;) {
      records_changed = false;
      for (;;) {
        Reply<xcb_generic_event_t> event;
        if (!m_early.empty()) {
          event = std::move(m_early.front());
          m_early.pop_front();
        } else {
          event.reset(xcb_poll_for_event(c()));
        }
        if (!event) break;
        if (m_options.events_taken) ++*m_options.events_taken;
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && !pressed_keys_changed(*event))
          records_changed = true;
        if (changed_by_another_program(*m_x, *event)) map_changed();
        m_watch.take(*event, slots());
      }
      if (records_changed) m_rows.survey();
    }
  }

  // Whether `event`, a change of a root window property, is one of the record of pressed keys, which the
  // runs write around every part of a text and which tells nothing of their rows.
  bool pressed_keys_changed(const xcb_generic_event_t& event) const {
    return m_pressed &&
           reinterpret_cast<const xcb_property_notify_event_t&>(event).atom == m_pressed->property();
  }

  // Whether, among the events that have come but were not taken yet, another program's change of the
  // keyboard map waits: what a look at a process showed of its reading then tells nothing of the keys it
  // read before that change. The events are kept, in their order, for `take_events`.
  bool map_change_waiting() {
    while (xcb_generic_event_t* raw = xcb_poll_for_queued_event(c()))
      m_early.emplace_back(raw);
    return std::any_of(m_early.begin(), m_early.end(),
                       [&](const auto& event) { return changed_by_another_program(*m_x, *event); });
  }

  // Gives back the rows whose strokes have been read when another run wants rows and this one has not
  // typed for a while (nor wants any itself). Gives when to look again; none when there is no need.
  std::optional<std::chrono::nanoseconds> give_back() {
    if (!m_rows.holds_rows() || m_rows.wants() || !m_rows.others_want()) return std::nullopt;
    const auto idle = m_clock.now() - m_last_typed;
    if (idle < m_options.give_back_after) return m_options.give_back_after - idle;
    m_watch.learn(slots(), m_serial);
    m_rows.clear_read(pinned_keycodes());
    return m_rows.holds_rows() ? std::optional<std::chrono::nanoseconds>(kGiveBackPoll) : std::nullopt;
  }

  // Takes events whenever some come, between the service's calls as during them (then once the call
  // is done), stops listening once no ping is out, gives back rows another run wants, and wakes the
  // programs that hold events in their queues.
  void take_events_while_idle(const std::stop_token& stop) {
    pollfd fds[] = {{.fd = xcb_get_file_descriptor(c()), .events = POLLIN, .revents = 0},
                    {.fd = m_wake.get(), .events = POLLIN, .revents = 0}};
    int timeout = -1;
    while (!stop.stop_requested()) {
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
      if (stop.stop_requested()) return;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t read = ::read(m_wake.get(), &count, sizeof count);
      }
      const std::lock_guard lock(m_mutex);
      if (!m_x->alive()) return;
      take_events();
      const auto again = give_back();
      // Giving back took round trips: what they read off the connection meanwhile is taken before the
      // thread sleeps again.
      take_events();
      std::optional<std::chrono::nanoseconds> next = again;
      for (const auto later :
           {m_watch.follow_up(slots(), m_serial, m_clock.now()), m_watch.nudge(m_clock.now())})
        if (later && (!next || *later < *next)) next = later;
      timeout = next ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next).count()) : -1;
      set_root_mask(root_mask());
      xcb_flush(c());
    }
  }

  // Wakes the thread that takes events, to look again when it may next have work.
  void wake_taker() {
    if (!m_wake) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake.get(), &one, sizeof one);
  }

  void stop_taking_events() {
    if (!m_taker.joinable()) return;
    m_taker.request_stop();
    wake_taker();
    m_taker.join();
  }

  // Waits, up to close_wait, until every receiver of strokes on written rows has shown that it read them
  // (or its window is gone), as long as it may still show it.
  void wait_for_readers() {
    const base::runtime::MonoTime deadline = m_clock.now() + m_options.close_wait;
    for (;;) {
      take_events();
      m_watch.learn(slots(), m_serial);
      wake_taker();
      const base::runtime::MonoTime now = m_clock.now();
      const auto unread = slots().unread();
      const bool worth = std::any_of(unread.begin(), unread.end(), [&](const auto& entry) {
        return m_watch.outlook(entry.first, std::nullopt, now).soon;
      });
      if (!worth || now >= deadline) return;
      if (!base::runtime::sleep_for(m_clock, std::min<std::chrono::nanoseconds>(kClosePoll, deadline - now),
                                    std::stop_token{}))
        return;
    }
  }

  std::vector<HeldKey>::iterator held_key(Keysym keysym) {
    return std::find_if(m_held.begin(), m_held.end(), [&](const HeldKey& h) { return h.keysym == keysym; });
  }

  std::expected<void, std::string> release_key(Keysym keysym) {
    // Under a grab, like every key it sends (see release_stray_keys).
    const ServerGrab grab(*m_x);
    if (auto found = held_key(keysym); found != m_held.end()) {
      const HeldKey held = *found;
      m_held.erase(found);
      // A program reads the release too: the slot stays its character's until that is read.
      const std::vector<KeyReceiver> receivers = {m_watch.current()};
      m_keyboard.send(XCB_KEY_RELEASE, held.stroke.keycode);
      // Its autorepeat comes back, unless another held key on the same keycode keeps it off until that one
      // goes too.
      const Keycode keycode = held.stroke.keycode;
      turn_repeat_on(grab, m_quieted.contains(keycode) ? std::set<Keycode>{keycode} : std::set<Keycode>{});
      auto released = m_keyboard.check();
      note_strokes({held.stroke}, receivers);
      return released;
    }
    // A key that is not held: releasing its key, if it has one, is harmless and frees it should another
    // client have pressed it through XTest.
    const KeyboardMap map = TRY(m_rows.read_map());
    if (auto stroke = slots().find(map, keysym)) {
      m_keyboard.send(XCB_KEY_RELEASE, stroke->keycode);
      return m_keyboard.check();
    }
    return {};
  }

  std::shared_ptr<XConnection> m_x;
  XTestOptions m_options;
  base::runtime::MonotonicClock& m_clock;
  XTestKeyboard m_keyboard;
  ReadingWatch m_watch;
  TypistRows m_rows;
  TypingFocus m_focus;
  TextUnderMap m_text;
  // Events read off the connection ahead of `take_events` (map_change_waiting), in their order.
  std::deque<Reply<xcb_generic_event_t>> m_early;
  // What this run pressed, for the next run should this one be killed; none without a record.
  std::optional<PressedKeysRecord> m_pressed;
  // The number of the latest strokes sent; 0 stands for the strokes of runs that have ended, which any
  // answer to this run proves read.
  std::uint64_t m_serial = 1;
  std::vector<HeldKey> m_held;
  // The keys whose autorepeat this run turned off and has not turned on again: those held through `key`,
  // and during a text's part those it strikes.
  std::set<Keycode> m_quieted;
  // When a call last typed or readied typing: rows are given back only after a while without.
  base::runtime::MonoTime m_last_typed{};
  std::uint32_t m_root_mask = 0;
  // Held by each call, and by the thread that takes events between calls.
  std::mutex m_mutex;
  // Wakes that thread to end.
  base::UniqueFd m_wake;
  // Declared last: the thread ends before the members it uses go.
  std::jthread m_taker;
};

}  // namespace

std::expected<std::unique_ptr<InputService>, std::string> open_xtest_input(XTestOptions options) {
  auto x = XConnection::open();
  if (!x) return std::unexpected(std::move(x).error());
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data((*x)->get(), &xcb_test_id);
  if (!extension || !extension->present)
    return std::unexpected(std::string("the X server has no XTEST extension"));
  const bool xkb = !options.without_xkb && xkb_available((*x)->get());
  std::random_device random;
  auto input = std::make_unique<XTestInput>(std::move(*x), options, xkb, random() | 1U);
  input->start();
  input->take_events_meanwhile();
  return input;
}

}  // namespace tolvar::computer_use::x11
