#include "computer-use/x11/pressed_keys_record.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "computer-use/x11/row_record.h"

namespace tolvar::computer_use::x11 {
namespace {

constexpr std::uint32_t kVersion = 2;
// The values before an entry's keys: its window, its name's halves and its three counts.
constexpr std::size_t kEntryHead = 6;
// The most entries a record holds (more runs than this at once are not recorded), and its length at
// most, in values: an entry names each of the 256 keycodes at most three times.
constexpr std::size_t kMaxEntries = 64;
constexpr std::uint32_t kMaxValues = 1 + kMaxEntries * (kEntryHead + 3 * 256);

void append_keys(std::vector<std::uint32_t>& values, const std::set<Keycode>& keys) {
  values.insert(values.end(), keys.begin(), keys.end());
}

}  // namespace

std::vector<std::uint32_t> encode_pressed_keys(const std::vector<PressedKeys>& entries) {
  std::vector<std::uint32_t> values{kVersion};
  for (std::size_t i = 0; i < std::min(entries.size(), kMaxEntries); ++i) {
    const PressedKeys& entry = entries[i];
    values.insert(
        values.end(),
        {entry.window, static_cast<std::uint32_t>(entry.name >> 32), static_cast<std::uint32_t>(entry.name),
         static_cast<std::uint32_t>(entry.pressed.size()), static_cast<std::uint32_t>(entry.held.size()),
         static_cast<std::uint32_t>(entry.quieted.size())});
    append_keys(values, entry.pressed);
    append_keys(values, entry.held);
    append_keys(values, entry.quieted);
  }
  return values;
}

std::optional<std::vector<PressedKeys>> decode_pressed_keys(std::span<const std::uint32_t> values) {
  if (values.empty() || values[0] != kVersion) return std::nullopt;
  std::vector<PressedKeys> entries;
  std::size_t at = 1;
  const auto keys = [&](std::uint32_t count, std::set<Keycode>& out) {
    for (std::uint32_t i = 0; i < count; ++i, ++at) {
      if (values[at] > 255) return false;
      out.insert(static_cast<Keycode>(values[at]));
    }
    return true;
  };
  while (at < values.size()) {
    if (values.size() - at < kEntryHead || entries.size() == kMaxEntries) return std::nullopt;
    PressedKeys entry{.window = values[at], .name = std::uint64_t{values[at + 1]} << 32 | values[at + 2]};
    const std::uint32_t pressed = values[at + 3];
    const std::uint32_t held = values[at + 4];
    const std::uint32_t quieted = values[at + 5];
    at += kEntryHead;
    if (pressed > 256 || held > 256 || quieted > 256 ||
        values.size() - at < std::size_t{pressed} + held + quieted)
      return std::nullopt;
    if (!keys(pressed, entry.pressed) || !keys(held, entry.held) || !keys(quieted, entry.quieted))
      return std::nullopt;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::expected<PressedKeysRecord, std::string> PressedKeysRecord::open(const XConnection& x) {
  xcb_connection_t* c = x.get();
  std::random_device random;
  const std::uint64_t name = std::uint64_t{random()} << 32 | random();
  const auto created = create_owner_window(x);
  if (!created) return std::unexpected(created.error());
  const xcb_window_t window = *created;
  const xcb_atom_t property = x.atom("_TOLVAR_TYPIST_KEYS");
  const xcb_atom_t owner = x.atom("_TOLVAR_TYPIST_KEYS_OWNER");
  if (property == XCB_ATOM_NONE || owner == XCB_ATOM_NONE)
    return std::unexpected(std::string("cannot name the typist's record of keys"));
  const std::uint32_t halves[] = {static_cast<std::uint32_t>(name >> 32), static_cast<std::uint32_t>(name)};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, owner, XCB_ATOM_CARDINAL, 32, 2, halves);
  return PressedKeysRecord(x, window, name, property, owner);
}

std::vector<PressedKeys> PressedKeysRecord::read() const {
  const auto values = m_x->u32_property(m_x->root(), m_property, XCB_ATOM_CARDINAL, kMaxValues);
  if (!values) return {};
  // A record that is not of this form is replaced by this run's.
  return decode_pressed_keys(*values).value_or(std::vector<PressedKeys>{});
}

void PressedKeysRecord::write(const std::vector<PressedKeys>& entries) const {
  xcb_connection_t* c = m_x->get();
  if (entries.empty()) {
    xcb_delete_property(c, m_x->root(), m_property);
    return;
  }
  const std::vector<std::uint32_t> values = encode_pressed_keys(entries);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, m_x->root(), m_property, XCB_ATOM_CARDINAL, 32,
                      static_cast<std::uint32_t>(values.size()), values.data());
}

bool PressedKeysRecord::is_mine(const PressedKeys& entry) const {
  // A run that ended may have had the same window id: the X server gives a new client the lowest free
  // one.
  return entry.window == m_mine.window && entry.name == m_mine.name;
}

bool PressedKeysRecord::running(const PressedKeys& entry) const {
  const auto name = m_x->u32_property(entry.window, m_owner, XCB_ATOM_CARDINAL, 2);
  return name && name->size() == 2 && (std::uint64_t{(*name)[0]} << 32 | (*name)[1]) == entry.name;
}

void PressedKeysRecord::publish(const ServerGrab& grab) {
  std::vector<PressedKeys> entries = m_written_in == grab.sequence() ? std::move(m_written) : read();
  std::erase_if(entries, [&](const PressedKeys& e) { return is_mine(e); });
  entries.insert(entries.begin(), m_mine);
  write(entries);
  m_written = std::move(entries);
  m_written_in = grab.sequence();
}

void PressedKeysRecord::note(const ServerGrab& grab, std::span<const Keycode> keycodes,
                             const std::set<Keycode>& held, const std::set<Keycode>& quieted) {
  const bool adds =
      std::any_of(keycodes.begin(), keycodes.end(), [&](Keycode k) { return !m_mine.pressed.contains(k); }) ||
      !std::includes(m_mine.pressed.begin(), m_mine.pressed.end(), held.begin(), held.end());
  if (!adds && held == m_mine.held && quieted == m_mine.quieted) return;
  m_mine.pressed.insert(keycodes.begin(), keycodes.end());
  m_mine.pressed.insert(held.begin(), held.end());
  m_mine.held = held;
  m_mine.quieted = quieted;
  publish(grab);
}

PressedKeysRecord::Others PressedKeysRecord::take_ended() {
  Others others;
  const ServerGrab grab(*m_x);
  m_written_in.reset();
  std::vector<PressedKeys> entries = read();
  const std::size_t before = entries.size();
  std::set<Keycode> quieted_by_running;
  std::erase_if(entries, [&](const PressedKeys& entry) {
    if (is_mine(entry)) return false;
    if (running(entry)) {
      others.held.insert(entry.held.begin(), entry.held.end());
      quieted_by_running.insert(entry.quieted.begin(), entry.quieted.end());
      return false;
    }
    others.ended.insert(entry.pressed.begin(), entry.pressed.end());
    others.ended.insert(entry.held.begin(), entry.held.end());
    others.quieted.insert(entry.quieted.begin(), entry.quieted.end());
    return true;
  });
  // A running run that turned a key's autorepeat off turns it on again itself.
  for (const Keycode keycode : quieted_by_running)
    others.quieted.erase(keycode);
  if (entries.size() == before) return others;
  if (!others.quieted.empty()) {
    // Their autorepeat is this run's to turn on again, and recorded as this run's until it has.
    m_mine.quieted.insert(others.quieted.begin(), others.quieted.end());
    std::erase_if(entries, [&](const PressedKeys& e) { return is_mine(e); });
    entries.insert(entries.begin(), m_mine);
  }
  write(entries);
  return others;
}

void PressedKeysRecord::close(const std::set<Keycode>& held, const std::set<Keycode>& quieted) {
  const ServerGrab grab(*m_x);
  m_written_in.reset();
  std::vector<PressedKeys> entries = read();
  std::erase_if(entries, [&](const PressedKeys& e) { return is_mine(e); });
  // Keys held down when the run ends stay down, their autorepeat off: the next run lets go of them, and
  // turns it on again, as of an ended run. Its window goes with its connection.
  if (!held.empty() || !quieted.empty())
    entries.push_back(
        PressedKeys{.window = m_mine.window, .name = m_mine.name, .pressed = held, .quieted = quieted});
  write(entries);
}

}  // namespace tolvar::computer_use::x11
