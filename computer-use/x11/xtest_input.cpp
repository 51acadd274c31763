#include "computer-use/x11/xtest_input.h"

#include <algorithm>
#include <cerrno>
#include <limits>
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
#include "base/text/char_boundary.h"
#include "base/text/utf8.h"
#include "base/try.h"
#include "computer-use/x11/key_receiver.h"
#include "computer-use/x11/keysyms.h"
#include "computer-use/x11/read_proofs.h"
#include "computer-use/x11/row_record.h"
#include "computer-use/x11/spare_slots.h"
#include "computer-use/x11/x_connection.h"

namespace tolvar::computer_use::x11 {
namespace {

// How soon to ask again while an answer to a ping may still come.
constexpr std::chrono::milliseconds kAnswerPoll{50};
// How often closing looks for answers.
constexpr std::chrono::milliseconds kClosePoll{20};

// Rows of the modifier map.
constexpr int kShiftRow = 0;
constexpr int kLockRow = 1;
constexpr int kMod5Row = 7;

// The keysym of each character of the UTF-8 text.
std::vector<Keysym> keysyms_of(std::string_view text) {
  std::vector<Keysym> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t next = base::text::ceil_char_boundary(text, at + 1);
    out.push_back(char_keysym(base::text::single_scalar(text.substr(at, next - at)).value_or(U'\uFFFD')));
    at = next;
  }
  return out;
}

// A key that `key` pressed and has not released: how it was pressed, so that its release undoes exactly
// that.
struct HeldKey {
  Keysym keysym = 0;
  Stroke stroke{};
  // The Shift key that went down with it.
  std::optional<Keycode> shift{};
  // Its autorepeat was on and is off while it is held.
  bool repeat_off = false;
};

bool xkb_available(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_xkb_id);
  if (!extension || !extension->present) return false;
  Reply<xcb_xkb_use_extension_reply_t> used(xcb_xkb_use_extension_reply(
      c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
  return used && used->supported;
}

class XTestInput final : public InputService {
 public:
  XTestInput(std::shared_ptr<XConnection> x, XTestOptions options, bool xkb, std::uint32_t tag)
      : m_x(std::move(x)),
        m_options(options),
        m_xkb(xkb),
        m_slots(xkb ? kMaxGroups : 1),
        m_receivers(*m_x, tag),
        m_proofs(options.patience) {}

  // The keyboard map as it was before: the written rows go back to nothing once their receivers have
  // shown that they read them (waiting up to close_wait); the others stay, recorded for the next run.
  ~XTestInput() override {
    stop_taking_events();
    if (!m_x->alive()) return;
    wait_for_readers();
    clear_rows();
    if (m_record) m_record->publish(m_slots.recorded());
    // Handled before the connection closes: a request still on its way when it does may be dropped.
    m_x->sync();
  }

  // Takes over the rows of runs that have ended, and starts this run's record. Under a server grab, so
  // that two runs starting at once do not both take the same rows. Without a record typing still works,
  // but this run cannot tell which rows other runs hold, nor a later run take over what this one leaves.
  void claim_rows() {
    auto record = RowRecord::open(*m_x);
    if (!record) return;
    m_record.emplace(std::move(*record));
    ServerGrab grab(*m_x);
    auto map = keyboard_map();
    if (!map) return;
    const OtherRuns others = m_record->survey(true);
    m_slots.set_foreign(others.running);
    for (const RecordedRow& row : others.ended)
      (void)m_slots.adopt(row, *map);
    m_record->publish(m_slots.recorded());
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
    Reply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(c(), xcb_query_pointer(c(), m_x->root()), nullptr));
    if (!reply) return std::unexpected(simulating("could not get the current mouse location"));
    return CursorPos{reply->root_x, reply->root_y};
  }

  std::expected<void, std::string> button(MouseButton button, Press press) override {
    const std::lock_guard lock(m_mutex);
    const std::uint8_t detail = button == MouseButton::Left ? 1 : button == MouseButton::Middle ? 2 : 3;
    send(press == Press::Down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, detail);
    return check();
  }

  std::expected<void, std::string> wheel(ScrollDirection direction, std::int32_t clicks) override {
    const std::lock_guard lock(m_mutex);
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

  std::expected<void, std::string> key(const Key& key, Press press) override {
    const std::lock_guard lock(m_mutex);
    const Keysym keysym = key_keysym(key);
    if (press == Press::Up) return release_key(keysym);
    if (auto held = held_key(keysym); held != m_held.end()) {
      const Stroke stroke = held->stroke;
      const std::vector<KeyReceiver> receivers = receivers_of({stroke});
      send(XCB_KEY_PRESS, stroke.keycode);
      auto pressed = check();
      note_strokes({stroke}, receivers);
      return pressed;
    }
    KeyboardMap map = TRY(keyboard_map());
    const Stroke stroke = TRY(place({&keysym, 1}, map)).front();
    const std::vector<KeyReceiver> receivers = receivers_of({stroke});
    // A character, and any key written on a spare keycode, is struck in its group and on its level; the
    // layout's named keys are pressed as they are.
    const bool exact = key.kind == KeyKind::Char || m_slots.holds(stroke.keycode);
    HeldKey held{.keysym = keysym, .stroke = stroke};
    if (exact && stroke.shift) {
      const std::optional<Stroke> shift = m_slots.find(map, kShiftL);
      if (shift) held.shift = shift->keycode;
    }
    std::optional<GroupState> group;
    if (exact && m_xkb) {
      group = TRY(read_group());
      if (group->effective != stroke.group) TRY(lock_group(stroke.group));
    }
    held.repeat_off = TRY(repeat_is_on(stroke.keycode));
    if (held.repeat_off) set_repeat(stroke.keycode, false);
    if (held.shift) send(XCB_KEY_PRESS, *held.shift);
    send(XCB_KEY_PRESS, stroke.keycode);
    // The event carries the group it was pressed in; the user's group comes back at once.
    if (group && group->effective != stroke.group) lock_group_later(group->locked);
    auto pressed = check();
    // Noted whatever became of the press: one that may have gone out keeps its slot all the same.
    note_strokes({stroke}, receivers);
    if (!pressed) {
      if (held.repeat_off) set_repeat(stroke.keycode, true);
      (void)check();
      return pressed;
    }
    m_held.push_back(held);
    return {};
  }

  std::expected<TypingRoom, std::string> prepare(std::string_view text) override {
    const std::lock_guard lock(m_mutex);
    const std::vector<Keysym> keysyms = keysyms_of(text);
    take_answers();
    if (m_record) m_slots.set_foreign(m_record->survey(false).running);
    KeyboardMap map = TRY(keyboard_map());
    m_slots.reconcile(map);
    const std::vector<Keycode> pinned = pinned_keycodes();
    const base::runtime::MonoTime now = clock().now();
    // What the slots give now, and what they would give once the receivers still worth waiting for
    // have answered.
    const SlotPlan now_plan = m_slots.plan(map, keysyms, pinned);
    const SlotPlan later_plan = m_slots.plan(
        map, keysyms, pinned, [&](Receiver receiver) { return m_proofs.worth_waiting(receiver, now); });
    const bool waiting_helps = later_plan.covered > now_plan.covered;
    TypingRoom room{.typeable = now_plan.covered};
    if (waiting_helps) room.retry_after = kAnswerPoll;
    TRY(write_plan(now_plan, map));
    std::set<Keysym> kept;
    for (std::size_t at = 0; at < room.typeable; ++at) {
      if (kept.contains(keysyms[at])) continue;
      if (m_slots.find(map, keysyms[at])) {
        kept.insert(keysyms[at]);
      } else {
        room.typeable = at;
        room.shortfall = not_kept(keysyms[at]);
        break;
      }
    }
    if (room.typeable < keysyms.size() && room.shortfall.empty())
      room.shortfall = shortfall(map, pinned, now_plan.blocked_by);
    return room;
  }

  std::expected<void, std::string> text(std::string_view text) override {
    const std::lock_guard lock(m_mutex);
    const std::vector<Keysym> keysyms = keysyms_of(text);
    if (keysyms.empty()) return {};
    // Every stroke is known, and every row it needs written, before the first goes out.
    KeyboardMap map = TRY(keyboard_map());
    const std::vector<Stroke> strokes = TRY(place(keysyms, map));
    const std::optional<Stroke> shift = m_slots.find(map, kShiftL);
    // Where the strokes go, as the focus is before them and after: it may move meanwhile.
    std::vector<KeyReceiver> receivers = receivers_of(strokes);

    const ClearedModifiers cleared = TRY(clear_modifiers());
    std::optional<GroupState> group;
    std::expected<void, std::string> result;
    if (m_xkb) {
      if (auto read = read_group())
        group = *read;
      else
        result = std::unexpected(std::move(read).error());
    }
    std::optional<std::uint8_t> current;
    if (group) current = group->effective;
    if (result) result = strike(strokes, shift, current);
    if (group && current != group->effective) lock_group_later(group->locked);
    restore_modifiers(cleared);
    if (auto checked = check(); result && !checked) result = std::move(checked);
    for (const KeyReceiver& after : receivers_of(strokes))
      if (std::find(receivers.begin(), receivers.end(), after) == receivers.end()) receivers.push_back(after);
    // Noted whatever became of them: a stroke that may have gone out keeps its slot all the same.
    note_strokes(strokes, receivers);
    return result;
  }

 private:
  struct ClearedModifiers {
    std::vector<Keycode> released{};
    std::optional<Keycode> caps_lock{};
  };
  struct GroupState {
    std::uint8_t effective = 0;
    std::uint8_t locked = 0;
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

  // Flushes the requests sent since the last check and reports the first error the server gave.
  std::expected<void, std::string> check() {
    std::optional<std::string> first;
    for (const xcb_void_cookie_t cookie : m_pending) {
      if (const XError error = request_error(c(), cookie); error && !first) first = x_error_text(*error);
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

  // Sends `strokes`, each in its group and with Shift (`shift`, the layout's Shift key) when it needs
  // it. `group` is the keyboard's group as the strokes leave it (none without XKB).
  std::expected<void, std::string> strike(const std::vector<Stroke>& strokes,
                                          const std::optional<Stroke>& shift,
                                          std::optional<std::uint8_t>& group) {
    for (const Stroke& stroke : strokes) {
      if (group && stroke.group != *group) {
        TRY(lock_group(stroke.group));
        group = stroke.group;
      }
      if (stroke.shift) send_key(XCB_KEY_PRESS, shift);
      send(XCB_KEY_PRESS, stroke.keycode);
      send(XCB_KEY_RELEASE, stroke.keycode);
      if (stroke.shift) send_key(XCB_KEY_RELEASE, shift);
    }
    return check();
  }

  std::vector<Keycode> pinned_keycodes() const {
    std::vector<Keycode> pinned;
    for (const HeldKey& held : m_held)
      pinned.push_back(held.stroke.keycode);
    return pinned;
  }

  // The strokes for all of `keysyms`, writing slots of spare keycodes for those the layout lacks (free
  // ones, or ones whose strokes have been read); `map` is read again when rows were written. Fails, before
  // anything is struck, when the slots do not reach.
  std::expected<std::vector<Stroke>, std::string> place(std::span<const Keysym> keysyms, KeyboardMap& map) {
    m_slots.reconcile(map);
    const std::vector<Keycode> pinned = pinned_keycodes();
    SlotPlan plan = m_slots.plan(map, keysyms, pinned);
    // Keys that the layout or the written rows carry already are struck whatever has been read: only a
    // plan that writes rows, or falls short, may change with the answers that have come.
    if (!plan.rows.empty() || plan.covered < keysyms.size()) {
      take_answers();
      plan = m_slots.plan(map, keysyms, pinned);
    }
    if (plan.covered < keysyms.size()) return std::unexpected(shortfall(map, pinned, plan.blocked_by));
    TRY(write_plan(plan, map));
    std::vector<Stroke> strokes;
    for (const Keysym keysym : keysyms) {
      const std::optional<Stroke> stroke = m_slots.find(map, keysym);
      if (!stroke) return std::unexpected(not_kept(keysym));
      strokes.push_back(*stroke);
    }
    return strokes;
  }

  // Writes the rows of `plan`, when it has any, and reads `map` again: the server fills in some slots
  // itself, and the slots take note of what it made of them.
  std::expected<void, std::string> write_plan(const SlotPlan& plan, KeyboardMap& map) {
    if (plan.rows.empty()) return {};
    TRY(write_rows(plan.rows));
    map = TRY(keyboard_map());
    m_slots.written(plan, map);
    if (m_record) m_record->publish(m_slots.recorded());
    return {};
  }

  // Why the slots do not reach for a text: none at all, too few for it, or those it could have hold
  // characters that `blocked_by` has not shown it has read.
  std::string shortfall(const KeyboardMap& map, std::span<const Keycode> pinned,
                        std::optional<Receiver> blocked_by) const {
    const std::size_t slots = m_slots.capacity(map, pinned);
    if (slots == 0) return "there were no empty keycodes that could be used";
    if (!blocked_by)
      return fmt::format(
          "the keyboard has keys for {} different characters that its layout lacks, and the text needs more",
          slots);
    const std::string held =
        fmt::format("the keys free for characters that the keyboard layout lacks all hold characters that {}",
                    m_receivers.name(*blocked_by));
    if (!pings(*blocked_by))
      return held +
             " may still be reading; it cannot tell how far it has read, so they keep their characters "
             "until it closes";
    const base::runtime::MonoTime now = clock().now();
    if (m_proofs.worth_waiting(*blocked_by, now)) return held + " has not yet shown that it has read";
    const auto silent = m_proofs.silent_for(*blocked_by, now).value_or(std::chrono::nanoseconds(0));
    return fmt::format("{} has not shown that it has read; it has not answered for {} s", held,
                       std::chrono::floor<std::chrono::seconds>(silent).count());
  }

  static std::string not_kept(Keysym keysym) {
    return fmt::format("error when mapping keycode to keysym: (the X server did not keep keysym {:#x})",
                       keysym);
  }

  // Writes each row whole, one request per keycode: the server turns rows written through the core
  // protocol into its own form, so keycodes between them, written as well, would come back changed.
  std::expected<void, std::string> write_rows(const std::vector<std::pair<Keycode, SlotRow>>& rows) {
    std::vector<xcb_void_cookie_t> cookies;
    for (const auto& [keycode, row] : rows)
      cookies.push_back(xcb_change_keyboard_mapping_checked(c(), 1, keycode, kSlotsPerKey, row.data()));
    return first_error(cookies, "error when mapping keycode to keysym");
  }

  // The receivers of strokes on written rows, and for each whether it answers pings.
  std::vector<KeyReceiver> receivers_of(const std::vector<Stroke>& strokes) {
    const bool on_rows = std::any_of(strokes.begin(), strokes.end(),
                                     [&](const Stroke& s) { return m_slots.holds(s.keycode); });
    if (!on_rows) return {};
    const KeyReceiver receiver = m_receivers.current();
    if (receiver.window != 0) m_pings[receiver.window] = receiver.pings;
    return {receiver};
  }

  bool pings(Receiver receiver) const {
    const auto found = m_pings.find(receiver);
    return found != m_pings.end() && found->second;
  }

  // Notes `strokes` as the typist's next stroke number, gone to `receivers`, and asks those that can
  // answer whether they have read them.
  void note_strokes(const std::vector<Stroke>& strokes, const std::vector<KeyReceiver>& receivers) {
    if (receivers.empty()) return;
    ++m_serial;
    for (const Stroke& stroke : strokes)
      for (const KeyReceiver& receiver : receivers)
        m_slots.struck(stroke, receiver.window, m_serial);
    ask_receivers();
    if (m_record) m_record->publish(m_slots.recorded());
  }

  // Pings every receiver that can answer and has strokes on written rows no ping has asked about yet,
  // and listens for answers while any is out.
  void ask_receivers() {
    const base::runtime::MonoTime now = clock().now();
    for (const auto& [receiver, serial] : m_slots.unread()) {
      if (!pings(receiver) || !m_proofs.needs_ping(receiver, serial)) continue;
      m_receivers.listen(true);
      m_receivers.ping(receiver, m_serial);
      m_proofs.pinged(receiver, m_serial, now);
    }
    m_receivers.listen(m_proofs.pending());
    xcb_flush(c());
  }

  // Takes in the answers that have come, counts what went to windows that are gone as read, and asks
  // again where needed.
  void take_answers() {
    take_events();
    std::vector<Receiver> unread;
    for (const auto& [receiver, serial] : m_slots.unread())
      unread.push_back(receiver);
    const std::vector<Receiver> gone = m_receivers.gone(unread);
    for (const Receiver receiver : unread) {
      if (std::find(gone.begin(), gone.end(), receiver) != gone.end()) {
        m_slots.read(receiver, std::numeric_limits<std::uint64_t>::max());
        m_proofs.forget(receiver);
        m_pings.erase(receiver);
      } else if (!m_pings.contains(receiver)) {
        // A receiver taken over from an ended run: whether it answers is asked once.
        m_pings[receiver] = m_receivers.answers_pings(receiver);
      }
    }
    ask_receivers();
  }

  // Takes the events that have come; the answers among them show how far their receivers have read.
  void take_events() {
    while (xcb_generic_event_t* raw = xcb_poll_for_event(c())) {
      const Reply<xcb_generic_event_t> event(raw);
      if (m_options.events_taken) ++*m_options.events_taken;
      const auto answer = m_receivers.answer(*event);
      if (!answer) continue;
      if (const auto proven = m_proofs.answered(answer->first, answer->second, clock().now()))
        m_slots.read(answer->first, *proven);
    }
  }

  // Takes events whenever some come, between the service's calls as during them (then once the call
  // is done), and stops listening once no ping is out.
  void take_events_while_idle(const std::stop_token& stop) {
    pollfd fds[] = {{.fd = xcb_get_file_descriptor(c()), .events = POLLIN, .revents = 0},
                    {.fd = m_wake.get(), .events = POLLIN, .revents = 0}};
    while (!stop.stop_requested()) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (stop.stop_requested()) return;
      const std::lock_guard lock(m_mutex);
      if (!m_x->alive()) return;
      take_events();
      m_receivers.listen(m_proofs.pending());
      xcb_flush(c());
    }
  }

  void stop_taking_events() {
    if (!m_taker.joinable()) return;
    m_taker.request_stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake.get(), &one, sizeof one);
    m_taker.join();
  }

  // Waits, up to close_wait, until every receiver of strokes on written rows has answered (or its window
  // is gone), as long as some answer may still come.
  void wait_for_readers() {
    const base::runtime::MonoTime deadline = clock().now() + m_options.close_wait;
    for (;;) {
      take_answers();
      const base::runtime::MonoTime now = clock().now();
      const auto unread = m_slots.unread();
      const bool worth = std::any_of(unread.begin(), unread.end(), [&](const auto& entry) {
        return pings(entry.first) && m_proofs.worth_waiting(entry.first, now);
      });
      if (!worth || now >= deadline) return;
      if (!base::runtime::sleep_for(clock(), std::min<std::chrono::nanoseconds>(kClosePoll, deadline - now),
                                    std::stop_token{}))
        return;
    }
  }

  // Writes the rows whose strokes have all been read back to nothing. Through XKB, which then also
  // counts the keyboard's groups anew: rows written with four groups raised the count, and a user's own
  // layout switch would cycle through them.
  void clear_rows() {
    auto map = keyboard_map();
    if (!map) return;
    m_slots.reconcile(*map);
    const std::vector<Keycode> read = m_slots.rows(/*read_only=*/true);
    std::vector<xcb_void_cookie_t> cookies;
    const xcb_setup_t* setup = xcb_get_setup(c());
    for (const Keycode keycode : read) {
      if (m_xkb) {
        xcb_xkb_key_sym_map_t nothing{};
        xcb_xkb_set_map_values_t values{};
        values.syms = &nothing;
        cookies.push_back(xcb_xkb_set_map_aux_checked(c(), XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_MAP_PART_KEY_SYMS,
                                                      0, setup->min_keycode, setup->max_keycode, 0, 0,
                                                      keycode, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                      0, 0, &values));
      } else {
        const xcb_keysym_t none[2] = {0, 0};
        cookies.push_back(xcb_change_keyboard_mapping_checked(c(), 1, keycode, 2, none));
      }
    }
    (void)first_error(cookies, "error when unmapping keysym");
    m_slots.forget(read);
  }

  std::expected<void, std::string> first_error(const std::vector<xcb_void_cookie_t>& cookies,
                                               std::string_view failure) {
    std::optional<std::string> first;
    for (const xcb_void_cookie_t cookie : cookies) {
      if (const XError error = request_error(c(), cookie); error && !first)
        first = fmt::format("{}: ({})", failure, x_error_text(*error));
    }
    if (first) return std::unexpected(std::move(*first));
    return {};
  }

  std::expected<GroupState, std::string> read_group() const {
    Reply<xcb_xkb_get_state_reply_t> state(
        xcb_xkb_get_state_reply(c(), xcb_xkb_get_state(c(), XCB_XKB_ID_USE_CORE_KBD), nullptr));
    if (!state) return std::unexpected(simulating("could not read the keyboard group"));
    return GroupState{.effective = state->group, .locked = state->lockedGroup};
  }

  void lock_group_later(std::uint8_t group) {
    m_pending.push_back(
        xcb_xkb_latch_lock_state_checked(c(), XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, group, 0, 0, 0));
  }

  // Locks `group` for the strokes that follow, which the server handles after it; fails when the
  // keyboard ends up in another group (a group key held down, or fewer groups than the slots use).
  std::expected<void, std::string> lock_group(std::uint8_t group) {
    lock_group_later(group);
    TRY(check());
    const GroupState now = TRY(read_group());
    if (now.effective != group)
      return std::unexpected(simulating(fmt::format("the keyboard did not switch to group {}", group + 1)));
    return {};
  }

  std::expected<bool, std::string> repeat_is_on(Keycode keycode) const {
    Reply<xcb_get_keyboard_control_reply_t> control(
        xcb_get_keyboard_control_reply(c(), xcb_get_keyboard_control(c()), nullptr));
    if (!control) return std::unexpected(simulating("could not read the keyboard's autorepeat"));
    return (control->auto_repeats[keycode / 8] & (1U << (keycode % 8))) != 0;
  }

  void set_repeat(Keycode keycode, bool on) {
    const std::uint32_t values[] = {
        keycode, on ? std::uint32_t{XCB_AUTO_REPEAT_MODE_ON} : std::uint32_t{XCB_AUTO_REPEAT_MODE_OFF}};
    m_pending.push_back(
        xcb_change_keyboard_control_checked(c(), XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE, values));
  }

  std::vector<HeldKey>::iterator held_key(Keysym keysym) {
    return std::find_if(m_held.begin(), m_held.end(), [&](const HeldKey& h) { return h.keysym == keysym; });
  }

  std::expected<void, std::string> release_key(Keysym keysym) {
    if (auto found = held_key(keysym); found != m_held.end()) {
      const HeldKey held = *found;
      m_held.erase(found);
      // A program reads the release too: the slot stays its character's until that is read.
      const std::vector<KeyReceiver> receivers = receivers_of({held.stroke});
      send(XCB_KEY_RELEASE, held.stroke.keycode);
      if (held.shift) send(XCB_KEY_RELEASE, *held.shift);
      if (held.repeat_off) {
        // Another held key on the same keycode keeps it from repeating until that one goes too.
        const auto other = std::find_if(m_held.begin(), m_held.end(), [&](const HeldKey& h) {
          return h.stroke.keycode == held.stroke.keycode;
        });
        if (other != m_held.end())
          other->repeat_off = true;
        else
          set_repeat(held.stroke.keycode, true);
      }
      auto released = check();
      note_strokes({held.stroke}, receivers);
      return released;
    }
    // A key that is not held: releasing its key, if it has one, is harmless and frees it should another
    // client have pressed it through XTest.
    const KeyboardMap map = TRY(keyboard_map());
    if (auto stroke = m_slots.find(map, keysym)) {
      send(XCB_KEY_RELEASE, stroke->keycode);
      return check();
    }
    return {};
  }

  // Releases Shift and the third-level shift (AltGr) and turns Caps Lock off, so that every keysym is
  // typed as the strokes say; Ctrl, Alt and Super stay as they are, held on purpose for shortcuts.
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
  // The server has XKB: slots use four groups, and strokes lock the group they need.
  bool m_xkb;
  SpareSlots m_slots;
  KeyReceivers m_receivers;
  ReadProofs m_proofs;
  // Whether each receiver of strokes on written rows answers pings.
  std::map<Receiver, bool> m_pings;
  // The number of the latest strokes sent; 0 stands for the strokes of runs that have ended, which any
  // answer to this run proves read.
  std::uint64_t m_serial = 1;
  std::optional<RowRecord> m_record;
  std::vector<xcb_void_cookie_t> m_pending;
  std::vector<HeldKey> m_held;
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
  const bool xkb = xkb_available((*x)->get());
  std::random_device random;
  auto input = std::make_unique<XTestInput>(std::move(*x), options, xkb, random() | 1U);
  input->claim_rows();
  input->take_events_meanwhile();
  return input;
}

}  // namespace tolvar::computer_use::x11
