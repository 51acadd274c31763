/*
 * Turns a run's rows into a flat list of 32-bit values and back, and keeps that list in a root
 * window property other runs can read. A run opens its window and name first, then surveys the
 * others' properties and publishes its own. Whether another run still lives is decided by its
 * window, not by its record: the record gives the owner and the property's name ends with the name
 * that window must carry. The encoder and decoder share one layout and the same limits, so a
 * change to either must be made in both.
 */
#include "computer-use/x11/row_record.h"

#include <algorithm>
#include <random>
#include <set>

#include <fmt/format.h>

namespace tolvar::computer_use::x11 {
namespace {

// Goes up whenever the layout changes, since the decoder refuses any other number. Values 0 and 1
// must stay the version and the owner in every layout, because survey reads the owner from records
// it cannot decode.
constexpr std::uint32_t kVersion = 2;
constexpr std::string_view kRecordPrefix = "_TOLVAR_TYPIST_ROWS_";
// A root window with more properties than this is not searched further.
constexpr std::size_t kMaxRootProperties = 4096;
// A record's length at most, in values.
constexpr std::uint32_t kMaxRecordValues =
    5 + kMaxRecordedRows * (2 + kSlotsPerKey + 3 * kMaxRecordedReceivers);

}  // namespace

std::vector<std::uint32_t> encode_record(const RunRecord& record) {
  // Rows past the limit are cut here, before the count is written, so the count always matches the
  // rows that follow.
  const std::span<const RecordedRow> rows(record.rows.data(), std::min(record.rows.size(), kMaxRecordedRows));
  std::vector<std::uint32_t> values{kVersion, record.owner, record.wanted_at,
                                    static_cast<std::uint32_t>(rows.size())};
  // Receivers that made it into the written rows; only their processes are recorded below.
  std::set<Receiver> named;
  for (const RecordedRow& row : rows) {
    // A row read by more windows than a record holds loses the rest: a later run counts them as read.
    const std::size_t receivers = std::min(row.unread.size(), kMaxRecordedReceivers);
    values.push_back(row.keycode);
    values.push_back(static_cast<std::uint32_t>(receivers));
    values.insert(values.end(), row.keysyms.begin(), row.keysyms.end());
    values.insert(values.end(), row.unread.begin(),
                  row.unread.begin() + static_cast<std::ptrdiff_t>(receivers));
    named.insert(row.unread.begin(), row.unread.begin() + static_cast<std::ptrdiff_t>(receivers));
  }
  // The number of pairs is known only after filtering, so a zero is put here and counted up. An
  // index is kept because push_back may move the values.
  const std::size_t count_at = values.size();
  values.push_back(0);
  for (const auto& [receiver, pid] : record.pids) {
    if (!named.contains(receiver) || pid == 0) continue;
    values.push_back(receiver);
    values.push_back(pid);
    ++values[count_at];
  }
  return values;
}

std::optional<RunRecord> decode_record(std::span<const std::uint32_t> values) {
  // Five values is the shortest record: four of header and a zero count of processes. One row with
  // one receiver and its process takes 4 + 2 + 8 + 1 + 1 + 2 = 18.
  if (values.size() < 5 || values[0] != kVersion || values[3] > kMaxRecordedRows) return std::nullopt;
  RunRecord record{.owner = values[1], .wanted_at = values[2]};
  std::size_t at = 4;
  for (std::uint32_t i = 0; i < values[3]; ++i) {
    // `at` never passes the size, so this unsigned subtraction cannot wrap; each check must come
    // before the reads it covers.
    if (values.size() - at < 2 + kSlotsPerKey) return std::nullopt;
    const std::uint32_t keycode = values[at];
    const std::uint32_t receivers = values[at + 1];
    // A larger keycode would be cut to another key's number by the cast below.
    if (keycode > 255 || receivers > kMaxRecordedReceivers) return std::nullopt;
    at += 2;
    RecordedRow row{.keycode = static_cast<Keycode>(keycode)};
    std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(at), kSlotsPerKey, row.keysyms.begin());
    at += kSlotsPerKey;
    if (values.size() - at < receivers) return std::nullopt;
    row.unread.assign(values.begin() + static_cast<std::ptrdiff_t>(at),
                      values.begin() + static_cast<std::ptrdiff_t>(at + receivers));
    at += receivers;
    record.rows.push_back(std::move(row));
  }
  // The rows may have used up all the values, leaving no count to read.
  if (at >= values.size()) return std::nullopt;
  const std::uint32_t pids = values[at++];
  // The pairs must fill the rest exactly: a short record and one with values left over are both
  // refused. The product is taken in size_t, so that on a 64-bit system a huge count cannot wrap
  // to a small one.
  if (values.size() - at != std::size_t{pids} * 2) return std::nullopt;
  for (std::uint32_t i = 0; i < pids; ++i, at += 2)
    record.pids[values[at]] = values[at + 1];
  return record;
}

std::expected<RowRecord, std::string> RowRecord::open(const XConnection& x) {
  xcb_connection_t* c = x.get();
  std::random_device random;
  const std::string name = fmt::format("{:08x}{:08x}", random(), random());
  const auto created = create_owner_window(x);
  if (!created) return std::unexpected(created.error());
  const xcb_window_t window = *created;
  const xcb_atom_t owner_atom = x.atom("_TOLVAR_TYPIST_OWNER");
  const xcb_atom_t property = x.atom(fmt::format("{}{}", kRecordPrefix, name));
  if (owner_atom == XCB_ATOM_NONE || property == XCB_ATOM_NONE)
    return std::unexpected(std::string("cannot name the typist's record"));
  // The window carries its name before any record can point to it, since the server handles one
  // connection's requests in order.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, owner_atom, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(name.size()), name.data());
  return RowRecord(x, window, name, property, owner_atom);
}

// The name is compared too, because the id of a destroyed window may be given to a new one.
bool RowRecord::running(xcb_window_t owner, std::string_view name) const {
  const auto carried = m_x->bytes_property(owner, m_owner_atom, XCB_ATOM_STRING, 64);
  return carried && *carried == name;
}

OtherRuns RowRecord::survey(bool take_ended) {
  xcb_connection_t* c = m_x->get();
  OtherRuns out;
  Reply<xcb_list_properties_reply_t> listed(
      xcb_list_properties_reply(c, xcb_list_properties(c, m_x->root()), nullptr));
  if (!listed) return out;
  const xcb_atom_t* atoms = xcb_list_properties_atoms(listed.get());
  const std::size_t count = std::min<std::size_t>(
      static_cast<std::size_t>(xcb_list_properties_atoms_length(listed.get())), kMaxRootProperties);
  // The names not seen before, asked for all at once.
  std::vector<std::pair<xcb_atom_t, xcb_get_atom_name_cookie_t>> asked;
  // All requests go out before the first reply is awaited, so many new names cost about one round
  // trip. Later surveys ask only for atoms not yet in m_names.
  for (std::size_t i = 0; i < count; ++i)
    if (!m_names.contains(atoms[i])) asked.emplace_back(atoms[i], xcb_get_atom_name(c, atoms[i]));
  for (const auto& [atom, cookie] : asked) {
    Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c, cookie, nullptr));
    m_names[atom] = reply ? std::string(xcb_get_atom_name_name(reply.get()),
                                        static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())))
                          : std::string();
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& name = m_names[atoms[i]];
    if (atoms[i] == m_property || !name.starts_with(kRecordPrefix)) continue;
    const auto values = m_x->u32_property(m_x->root(), atoms[i], XCB_ATOM_CARDINAL, kMaxRecordValues);
    const auto record = values ? decode_record(*values) : std::nullopt;
    const std::string_view run = std::string_view(name).substr(kRecordPrefix.size());
    if (record && running(record->owner, run)) {
      for (const RecordedRow& row : record->rows)
        out.running.insert(row.keycode);
      // Zero means the run wants no rows, so it is not passed on.
      if (record->wanted_at != 0) out.wanted_at.push_back(record->wanted_at);
      continue;
    }
    // A record of another version of the form is its writer's as long as that runs: it cannot be read
    // here, but the owner comes second in every version.
    if (!record && values && values->size() >= 2 && running((*values)[1], run)) continue;
    // An ended run's record that cannot be decoded adds no rows, but is still deleted below when
    // the caller takes over.
    if (record) {
      out.ended.insert(out.ended.end(), record->rows.begin(), record->rows.end());
      // Where two ended records name the same receiver, insert keeps the process found first.
      out.ended_pids.insert(record->pids.begin(), record->pids.end());
    }
    if (take_ended) xcb_delete_property(c, m_x->root(), atoms[i]);
  }
  return out;
}

void RowRecord::publish(RunRecord record) {
  record.owner = m_window;
  std::vector<std::uint32_t> values;
  // Stays empty when there is nothing to record, which below means that the property is to be
  // deleted.
  if (!record.rows.empty() || record.wanted_at != 0) values = encode_record(record);
  // m_published starts empty, so a run that never had rows sends nothing.
  if (values == m_published) return;
  xcb_connection_t* c = m_x->get();
  if (values.empty()) {
    xcb_delete_property(c, m_x->root(), m_property);
  } else {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, m_x->root(), m_property, XCB_ATOM_CARDINAL, 32,
                        static_cast<std::uint32_t>(values.size()), values.data());
  }
  // Requests wait in xcb's buffer until flushed, and no reply is awaited here that would send
  // them.
  xcb_flush(c);
  m_published = std::move(values);
}

}  // namespace tolvar::computer_use::x11
