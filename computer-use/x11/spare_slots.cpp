#include "computer-use/x11/spare_slots.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace tolvar::computer_use::x11 {
namespace {

// The slots of `keycode` as the map has them. The core map shows a key of one group twice, as its first
// and its second group; that copy is no slot of its own.
SlotRow row_in(const KeyboardMap& map, Keycode keycode) {
  SlotRow row{};
  for (std::size_t column = 0; column < kSlotsPerKey; ++column)
    row[column] = map.at(keycode, column);
  const bool one_group = std::all_of(row.begin() + 4, row.end(), [](Keysym k) { return k == 0; }) &&
                         row[2] == row[0] && row[3] == row[1];
  if (one_group) row[2] = row[3] = 0;
  return row;
}

Stroke stroke_of(std::pair<Keycode, std::size_t> slot) {
  return Stroke{.keycode = slot.first,
                .group = static_cast<std::uint8_t>(slot.second / 2),
                .shift = slot.second % 2 == 1};
}

}  // namespace

SpareSlots::SpareSlots(std::uint8_t groups) : m_groups(std::clamp<std::uint8_t>(groups, 1, kMaxGroups)) {}

void SpareSlots::reconcile(const KeyboardMap& map) {
  for (auto row = m_rows.begin(); row != m_rows.end();) {
    const Keycode keycode = row->first;
    bool kept = true;
    for (std::size_t column = 0; column < kSlotsPerKey; ++column) {
      if (row->second[column] != 0 && map.at(keycode, column) != row->second[column]) kept = false;
    }
    if (kept) {
      ++row;
      continue;
    }
    // Whatever was struck on it reads as what the other client wrote: nothing left to protect.
    std::erase_if(m_uses, [&](const auto& use) { return use.first.first == keycode; });
    row = m_rows.erase(row);
  }
}

std::optional<Stroke> SpareSlots::find(const KeyboardMap& map, Keysym keysym) const {
  // The layout's own keys first: a written row can only hold keysyms that none of them has.
  for (int column = 0; column < std::min<int>(2, map.per_keycode); ++column) {
    for (std::size_t row = 0; row < map.keycode_count(); ++row) {
      const auto keycode = static_cast<Keycode>(map.min_keycode + row);
      if (m_rows.contains(keycode) || !usable(keycode)) continue;
      if (map.at(keycode, static_cast<std::size_t>(column)) == keysym)
        return Stroke{.keycode = keycode, .group = 0, .shift = column == 1};
    }
  }
  for (std::size_t column = 0; column < columns(); ++column) {
    for (const auto& [keycode, written] : m_rows) {
      if (map.at(keycode, column) == keysym) return stroke_of({keycode, column});
    }
  }
  return std::nullopt;
}

SlotPlan SpareSlots::plan(const KeyboardMap& map, std::span<const Keysym> keysyms,
                          std::span<const Keycode> pinned,
                          const std::function<bool(Receiver)>& counted_read) const {
  auto is_pinned = [&](Keycode keycode) {
    return std::find(pinned.begin(), pinned.end(), keycode) != pinned.end();
  };

  // The rows this plan may write: those written before and the spare keycodes, as the map has them now
  // (the server fills some slots itself, such as a letter's capital on the Shift level).
  std::map<Keycode, SlotRow> rows;
  for (const auto& [keycode, written] : m_rows) {
    if (!is_pinned(keycode)) rows[keycode] = row_in(map, keycode);
  }
  for (const Keycode keycode : map.spare_keycodes()) {
    if (!is_pinned(keycode) && usable(keycode)) rows.try_emplace(keycode, SlotRow{});
  }

  // Free slots group by group, then keycode by keycode, both levels of one keycode together: the fewer
  // rows a part writes, the less every client (the window manager too) reads again after the change.
  std::vector<Slot> free;
  for (std::size_t group = 0; group < m_groups; ++group) {
    for (const auto& [keycode, row] : rows) {
      for (const std::size_t column : {group * 2, group * 2 + 1}) {
        if (row[column] == 0) free.emplace_back(keycode, column);
      }
    }
  }
  auto use_of = [&](Slot slot) -> const Use* {
    const auto found = m_uses.find(slot);
    return found == m_uses.end() ? nullptr : &found->second;
  };
  // Never struck before all others, then by the number of the latest stroke.
  auto last_struck = [&](Slot slot) -> std::optional<std::uint64_t> {
    const Use* use = use_of(slot);
    if (!use) return std::nullopt;
    return use->last;
  };
  // The first receiver that may not have read a stroke on `slot`; none when all have.
  auto unread_by = [&](Slot slot) -> std::optional<Receiver> {
    const Use* use = use_of(slot);
    if (!use) return std::nullopt;
    for (const auto& [receiver, serial] : use->unread)
      if (!counted_read || !counted_read(receiver)) return receiver;
    return std::nullopt;
  };
  // Taken slots that may go to another character, least recently struck first; and those that may not
  // for strokes on them not known to be read.
  std::vector<Slot> taken;
  std::vector<Slot> blocked;
  for (std::size_t column = 0; column < columns(); ++column) {
    for (const auto& [keycode, row] : rows) {
      if (row[column] == 0) continue;
      (unread_by({keycode, column}) ? blocked : taken).emplace_back(keycode, column);
    }
  }
  auto by_last_stroke = [&](Slot a, Slot b) { return last_struck(a) < last_struck(b); };
  std::stable_sort(taken.begin(), taken.end(), by_last_stroke);
  std::stable_sort(blocked.begin(), blocked.end(), by_last_stroke);

  // A text of thousands of characters is planned while input waits: each lookup below is an index.
  // Where each keysym the rows hold is (the first slot in column order, as find has it).
  std::unordered_map<Keysym, Slot> slot_of;
  for (std::size_t column = 0; column < columns(); ++column) {
    for (const auto& [keycode, row] : rows) {
      if (row[column] != 0) slot_of.try_emplace(row[column], keycode, column);
    }
  }
  // Where each keysym of the text comes first. A slot that may go holds a character the covered part
  // has not met yet (one it met keeps the slot it was typed from), so this is also where its character
  // is needed next.
  std::unordered_map<Keysym, std::size_t> first_at;
  for (std::size_t at = 0; at < keysyms.size(); ++at)
    first_at.try_emplace(keysyms[at], at);
  // Whether a keysym is on a key of the layout (or of a pinned row), so that it needs no slot.
  std::unordered_map<Keysym, bool> on_layout;
  auto needs_no_slot = [&](Keysym keysym) {
    const auto [found, inserted] = on_layout.try_emplace(keysym, false);
    if (inserted) {
      const std::optional<Stroke> stroke = find(map, keysym);
      found->second = stroke && (!m_rows.contains(stroke->keycode) || is_pinned(stroke->keycode));
    }
    return found->second;
  };

  SlotPlan plan;
  std::set<Slot> kept;     // slots the covered part types: never given away in this plan
  std::set<Slot> changed;  // slots this plan writes
  std::size_t next_free = 0;
  // A taken slot to give away: one the covered part does not type. Preferably one whose character the
  // text does not need at all, the least recently struck first; else the one needed last, which leaves
  // the longest start of the text typeable before that character needs a slot again. (A character
  // needed later than the slots reach is no reason to keep its slot: no part typed before they are
  // written again can reach it.)
  auto give_away = [&](std::size_t at) -> std::optional<Slot> {
    std::optional<Slot> needed_last;
    std::size_t needed_at = 0;
    for (const Slot& slot : taken) {
      if (kept.contains(slot)) continue;
      const auto needed = first_at.find(rows[slot.first][slot.second]);
      // Met before: the character is typed from another slot that holds it too.
      if (needed == first_at.end() || needed->second < at) return slot;
      if (!needed_last || needed->second > needed_at) {
        needed_last = slot;
        needed_at = needed->second;
      }
    }
    return needed_last;
  };
  for (std::size_t at = 0; at < keysyms.size(); ++at) {
    const Keysym keysym = keysyms[at];
    std::optional<Slot> slot;
    if (const auto found = slot_of.find(keysym); found != slot_of.end()) slot = found->second;
    if (!slot) {
      if (needs_no_slot(keysym)) {
        ++plan.covered;
        continue;
      }
      if (next_free < free.size()) {
        slot = free[next_free++];
      } else {
        slot = give_away(at);
        if (!slot) {
          for (const Slot& held : blocked) {
            if (kept.contains(held)) continue;
            plan.blocked_by = unread_by(held);
            break;
          }
          break;
        }
      }
      Keysym& held = rows[slot->first][slot->second];
      if (const auto found = slot_of.find(held); found != slot_of.end() && found->second == *slot)
        slot_of.erase(found);
      held = keysym;
      slot_of.try_emplace(keysym, *slot);
      changed.insert(*slot);
    }
    kept.insert(*slot);
    ++plan.covered;
  }
  for (const auto& [keycode, row] : rows) {
    const bool touched =
        std::any_of(changed.begin(), changed.end(), [&](Slot slot) { return slot.first == keycode; });
    if (touched) plan.rows.emplace_back(keycode, row);
  }
  return plan;
}

void SpareSlots::written(const SlotPlan& plan, const KeyboardMap& map) {
  for (const auto& [keycode, planned] : plan.rows) {
    const SlotRow row = row_in(map, keycode);
    const SlotRow before = m_rows.contains(keycode) ? m_rows[keycode] : SlotRow{};
    // A slot that now holds another character starts afresh. One that was empty in the last written row
    // may hold what the server filled in itself, struck since, and keeps its strokes.
    for (std::size_t column = 0; column < kSlotsPerKey; ++column) {
      if (before[column] != 0 && before[column] != row[column]) m_uses.erase({keycode, column});
    }
    m_rows[keycode] = row;
  }
}

void SpareSlots::struck(const Stroke& stroke, Receiver receiver, std::uint64_t serial) {
  if (!m_rows.contains(stroke.keycode)) {
    if (receiver != 0) m_layout_unread[receiver] = serial;
    return;
  }
  Use& use = m_uses[{stroke.keycode, std::size_t{stroke.group} * 2 + (stroke.shift ? 1 : 0)}];
  use.last = serial;
  // What goes to no window is read by nobody.
  if (receiver != 0) use.unread[receiver] = serial;
}

void SpareSlots::read(Receiver receiver, std::uint64_t serial) {
  for (auto& [slot, use] : m_uses) {
    const auto found = use.unread.find(receiver);
    if (found != use.unread.end() && found->second <= serial) use.unread.erase(found);
  }
  if (const auto found = m_layout_unread.find(receiver);
      found != m_layout_unread.end() && found->second <= serial)
    m_layout_unread.erase(found);
  // A window that is gone read all it ever will; another window may get its id.
  if (serial == std::numeric_limits<std::uint64_t>::max()) {
    m_read.erase(receiver);
    return;
  }
  std::uint64_t& read = m_read[receiver];
  read = std::max(read, serial);
}

std::uint64_t SpareSlots::read_up_to(Receiver receiver) const {
  const auto found = m_read.find(receiver);
  return found == m_read.end() ? 0 : found->second;
}

std::map<Receiver, std::uint64_t> SpareSlots::unread() const {
  std::map<Receiver, std::uint64_t> out = m_layout_unread;
  for (const auto& [slot, use] : m_uses) {
    for (const auto& [receiver, serial] : use.unread) {
      std::uint64_t& latest = out[receiver];
      latest = std::max(latest, serial);
    }
  }
  return out;
}

bool SpareSlots::adopt(const RecordedRow& recorded, const KeyboardMap& map) {
  const Keycode keycode = recorded.keycode;
  const SlotRow row = row_in(map, keycode);
  const bool empty = std::all_of(row.begin(), row.end(), [](Keysym k) { return k == 0; });
  if (empty || row != recorded.keysyms || m_rows.contains(keycode) || !usable(keycode)) return false;
  m_rows[keycode] = row;
  for (std::size_t column = 0; column < columns(); ++column) {
    if (row[column] == 0) continue;
    Use& use = m_uses[{keycode, column}];
    for (const Receiver receiver : recorded.unread)
      if (receiver != 0) use.unread.try_emplace(receiver, 0);
  }
  return true;
}

std::vector<RecordedRow> SpareSlots::recorded() const {
  std::vector<RecordedRow> out;
  for (const auto& [keycode, row] : m_rows) {
    RecordedRow recorded{.keycode = keycode, .keysyms = row};
    std::set<Receiver> unread;
    for (auto use = m_uses.lower_bound({keycode, 0}); use != m_uses.end() && use->first.first == keycode;
         ++use)
      for (const auto& [receiver, serial] : use->second.unread)
        unread.insert(receiver);
    recorded.unread.assign(unread.begin(), unread.end());
    out.push_back(std::move(recorded));
  }
  return out;
}

std::size_t SpareSlots::capacity(const KeyboardMap& map, std::span<const Keycode> pinned) const {
  std::set<Keycode> keycodes;
  for (const auto& [keycode, row] : m_rows)
    keycodes.insert(keycode);
  for (const Keycode keycode : map.spare_keycodes())
    if (usable(keycode)) keycodes.insert(keycode);
  for (const Keycode keycode : pinned)
    keycodes.erase(keycode);
  return keycodes.size() * columns();
}

std::vector<Keycode> SpareSlots::rows(bool read_only) const {
  std::vector<Keycode> keycodes;
  for (const auto& [keycode, row] : m_rows) {
    const bool unread =
        read_only && std::any_of(m_uses.begin(), m_uses.end(), [&, keycode = keycode](const auto& use) {
          return use.first.first == keycode && !use.second.unread.empty();
        });
    if (!unread) keycodes.push_back(keycode);
  }
  return keycodes;
}

void SpareSlots::forget(std::span<const Keycode> keycodes) {
  for (const Keycode keycode : keycodes) {
    m_rows.erase(keycode);
    std::erase_if(m_uses, [&](const auto& use) { return use.first.first == keycode; });
  }
}

}  // namespace tolvar::computer_use::x11
