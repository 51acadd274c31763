/*
 * Keeps this run's rows on spare keycodes in step with those of other runs. start comes first: it
 * opens m_record, and while that is empty no survey or publish happens and m_others stays as it
 * was built. From then on write, clear_read and start follow one order under a server grab: survey
 * the records, tell m_slots which keycodes are foreign, read the map, change rows, publish.
 * m_others is the snapshot of the latest survey, which off_layout and others_want answer from
 * without asking the server.
 */
#include "computer-use/x11/typist_rows.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/try.h"
#include "computer-use/x11/row_writer.h"

namespace tolvar::computer_use::x11 {

TypistRows::TypistRows(const XConnection& x, bool xkb, Hooks hooks, base::runtime::MonotonicClock& clock)
    : m_x(x), m_xkb(xkb), m_hooks(std::move(hooks)), m_clock(clock), m_slots(xkb ? kMaxGroups : 1) {}

std::expected<KeyboardMap, std::string> TypistRows::read_map() const {
  xcb_connection_t* c = m_x.get();
  const xcb_setup_t* setup = xcb_get_setup(c);
  const Keycode first = setup->min_keycode;
  // X keycodes run from 8 to 255, so the count is at most 255 - 8 + 1 = 248 and the cast to eight
  // bits below loses nothing.
  const int count = setup->max_keycode - setup->min_keycode + 1;
  Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, first, static_cast<std::uint8_t>(count)), nullptr));
  if (!reply)
    return std::unexpected(std::string("simulating input failed: (could not read the keyboard map)"));
  const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
  return KeyboardMap{.min_keycode = first,
                     .per_keycode = reply->keysyms_per_keycode,
                     .keysyms = std::vector<Keysym>(
                         keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(reply.get()))};
}

std::uint32_t TypistRows::now_ms() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.now().time_since_epoch());
  // 0 says "none": the one millisecond in 49 days that would be 0 is told as the next.
  return std::max<std::uint32_t>(static_cast<std::uint32_t>(ms.count()), 1);
}

// Unsigned subtraction keeps the age right when the 32-bit counter wraps: a wish stamped
// 4294967000 and looked at when now_ms() is 704 is 296 + 704 = 1000 ms old, so it still stands.
bool TypistRows::fresh(std::uint32_t wanted_at) const {
  return wanted_at != 0 && now_ms() - wanted_at < static_cast<std::uint32_t>(kWishStands.count());
}

bool TypistRows::others_want() const {
  return std::any_of(m_others.wanted_at.begin(), m_others.wanted_at.end(),
                     [&](std::uint32_t at) { return fresh(at); });
}

bool TypistRows::wants() const {
  return fresh(m_wanted_at);
}

void TypistRows::adopt(const OtherRuns& others, const KeyboardMap& map) {
  for (const RecordedRow& row : others.ended) {
    // A row the slots refuse is passed over whole, so the hook hears of no receiver whose row was
    // not taken over.
    if (!m_slots.adopt(row, map)) continue;
    for (const Receiver receiver : row.unread) {
      const auto pid = others.ended_pids.find(receiver);
      if (m_hooks.adopted) m_hooks.adopted(receiver, pid == others.ended_pids.end() ? 0 : pid->second);
    }
  }
}

void TypistRows::start(XTestKeyboard& keyboard, const PressedKeysRecord::Others& pressed) {
  auto record = RowRecord::open(m_x);
  if (!record) return;
  m_record.emplace(std::move(*record));
  // Held until the function returns, so the survey, the takeover and the publishing at the end are
  // one step to other clients.
  const ServerGrab grab(m_x);
  auto map = read_map();
  if (!map) return;
  m_others = m_record->survey(true);
  m_slots.set_foreign(m_others.running);
  adopt(m_others, *map);
  if (const auto down = keyboard.keys_down()) {
    const std::vector<Keycode> off = off_layout(*map);
    bool released = false;
    // The counter is an int because an eight-bit keycode could never reach 256 to end the loop.
    for (int keycode = map->min_keycode; keycode < 256; ++keycode) {
      const auto code = static_cast<Keycode>(keycode);
      if (!has_keycode(*down, code) || m_others.running.contains(code) || pressed.held.contains(code))
        continue;
      // A key on the ordinary layout may be one the user is holding, so it is released only when
      // an ended run recorded pressing it.
      if (std::find(off.begin(), off.end(), code) == off.end() && !pressed.ended.contains(code)) continue;
      keyboard.send(XCB_KEY_RELEASE, code);
      released = true;
    }
    if (released) (void)keyboard.check();
  }
  publish();
}

std::vector<Keycode> TypistRows::off_layout(const KeyboardMap& map) const {
  std::set<Keycode> out;
  for (const Keycode keycode : map.spare_keycodes())
    out.insert(keycode);
  for (const Keycode keycode : m_slots.rows())
    out.insert(keycode);
  for (const RecordedRow& row : m_others.ended)
    out.insert(row.keycode);
  // Running runs' keycodes go last, so they drop out whichever source named them: spares 14 and
  // 15, an own row 13 and a running run's 14 give 13 and 15.
  for (const Keycode keycode : m_others.running)
    out.erase(keycode);
  return {out.begin(), out.end()};
}

std::expected<TypistRows::Written, std::string> TypistRows::write(
    const ServerGrab&, std::size_t needed, const std::function<SlotPlan(const KeyboardMap&)>& plan) {
  if (m_record) {
    m_others = m_record->survey(true);
    m_slots.set_foreign(m_others.running);
  }
  Written out{.map = TRY(read_map()), .plan = {}, .others_hold_rows = !m_others.running.empty()};
  adopt(m_others, out.map);
  // Must precede the plan, which would otherwise count on rows that no longer hold what this run
  // wrote.
  m_slots.reconcile(out.map);
  out.plan = plan(out.map);
  if (!out.plan.rows.empty()) {
    if (auto error = write_rows(m_x, m_xkb, out.plan.rows))
      return std::unexpected(fmt::format("error when mapping keycode to keysym: ({})", *error));
    // Read again so that the slots and the caller work from what the server holds after the write,
    // not from the map the plan was made of.
    out.map = TRY(read_map());
    m_slots.written(out.plan, out.map);
  }
  // With 5 keysyms needed and 3 covered, the wish is stamped if others hold rows; if none do,
  // waiting for them would gain nothing and the earlier stamp is left alone. Full coverage clears
  // it.
  if (out.plan.covered < needed && out.others_hold_rows)
    m_wanted_at = now_ms();
  else if (out.plan.covered >= needed)
    m_wanted_at = 0;
  publish();
  return out;
}

void TypistRows::clear_read(const std::vector<Keycode>& kept) {
  const ServerGrab grab(m_x);
  if (m_record) {
    m_others = m_record->survey(false);
    m_slots.set_foreign(m_others.running);
  }
  auto map = read_map();
  if (!map) return;
  // A row another program wrote since is not this typist's to write back.
  m_slots.reconcile(*map);
  std::vector<Keycode> read;
  for (const Keycode keycode : m_slots.rows(/*read_only=*/true))
    if (std::find(kept.begin(), kept.end(), keycode) == kept.end() && !m_others.running.contains(keycode))
      read.push_back(keycode);
  // In one request, which with XKB also counts the keyboard's groups anew: rows written with four groups
  // raised the count, and a user's own layout switch would cycle through them.
  std::vector<std::pair<Keycode, SlotRow>> nothing;
  for (const Keycode keycode : read)
    nothing.emplace_back(keycode, SlotRow{});
  (void)write_rows(m_x, m_xkb, nothing);
  // Forgotten before publishing, so the record no longer claims keycodes that were just given
  // back.
  m_slots.forget(read);
  publish();
}

void TypistRows::publish() {
  if (!m_record) return;
  // A wish that has run out is published as 0, whatever stamp m_wanted_at still carries.
  RunRecord record{.wanted_at = wants() ? m_wanted_at : 0, .rows = m_slots.recorded()};
  for (const RecordedRow& row : record.rows)
    for (const Receiver receiver : row.unread)
      if (m_hooks.pid_of) record.pids[receiver] = m_hooks.pid_of(receiver);
  m_record->publish(std::move(record));
}

void TypistRows::survey() {
  if (!m_record) return;
  m_others = m_record->survey(false);
  m_slots.set_foreign(m_others.running);
}

}  // namespace tolvar::computer_use::x11
