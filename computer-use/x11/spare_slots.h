#pragma once
// The spare keycodes (keycodes without keysyms) on which the typist writes the characters that no key
// of the user's layout carries, and which slot of them each character gets.
//
// An X client reads a key event's keysym from its own copy of the keyboard map, and Xlib refreshes that
// copy as soon as it has read the notice of a change off the wire, before it handles the key events
// queued ahead of the notice. A keycode struck for one character and then set to another is therefore
// read as the other one by a client that lags behind, however long the typist waits in between: no
// client tells how far it has read. So a slot, once written, keeps its character: each spare keycode
// offers eight slots, the two levels (without and with Shift) of four XKB groups, and a key event
// carries its group and its Shift state, so a client that reads it late still finds the character it
// was struck for. Writing a further slot of a keycode rewrites its row with the other slots as they are.
//
// Slots are handed out group by group (group 1 of every spare keycode first, which clients that ignore
// XKB read as well), both levels of a keycode together, and kept until the typist closes. Only when
// every slot is taken does one go to another character: the least recently struck, and never one
// struck less than `rest` ago. The typist writes everything a text needs before its first stroke, so
// within one text no slot changes at all; a text that needs more slots than there are is typed as far
// as they reach (see xtest_input.h).
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/runtime/clock.h"
#include "computer-use/x11/keyboard_map.h"

namespace tolvar::computer_use::x11 {

/// Two levels in each of four groups.
inline constexpr std::size_t kSlotsPerKey = 2 * kMaxGroups;

/// A whole row of a spare keycode as the typist writes it, column 2g + level for group g.
using SlotRow = std::array<Keysym, kSlotsPerKey>;

/// What typing the start of a text needs first.
struct SlotPlan {
  /// The rows to write, each whole, in ascending keycode order.
  std::vector<std::pair<Keycode, SlotRow>> rows{};
  /// The rows may not be written before this: a slot given to another character has rested by then.
  base::runtime::MonoTime not_before{};
  /// How many keysyms from the start the plan makes typeable; 0 when no slot can be had at all.
  std::size_t covered = 0;

  bool operator==(const SlotPlan&) const = default;
};

class SpareSlots {
 public:
  /// `groups`: how many XKB groups slots may use (1 when the server has no XKB).
  SpareSlots(std::uint8_t groups, std::chrono::nanoseconds rest);

  /// Forgets the rows that no longer hold what was written on them: another client changed them.
  void reconcile(const KeyboardMap& map);

  /// Where `keysym` is struck: on a key of the user's layout (group 1), else in a slot of a written row.
  [[nodiscard]] std::optional<Stroke> find(const KeyboardMap& map, Keysym keysym) const;

  /// The slots for typing `keysyms`: those that `find` lacks get free slots, else the least recently
  /// struck slots of characters that the covered part does not type. Covers as much of `keysyms` from
  /// their start as the slots allow. Rows of `pinned` keycodes (held keys) are left alone. With
  /// `rested_by`, only slots that have rested by then may go to another character (the plan's
  /// `not_before` is no later); without it any may, and `not_before` says when.
  [[nodiscard]] SlotPlan plan(const KeyboardMap& map, std::span<const Keysym> keysyms,
                              std::span<const Keycode> pinned,
                              std::optional<base::runtime::MonoTime> rested_by = std::nullopt) const;

  /// How many slots there are for characters off the layout: those of the spare keycodes and of the
  /// written rows, less the rows of `pinned` keycodes.
  [[nodiscard]] std::size_t capacity(const KeyboardMap& map, std::span<const Keycode> pinned) const;

  /// When a written slot was struck last; none before the first stroke on one.
  [[nodiscard]] std::optional<base::runtime::MonoTime> last_struck() const;

  /// Notes that the rows of `plan` were written; `map` is read afterwards and tells what the server made
  /// of them (it fills in some slots itself, such as a letter's capital on the Shift level).
  void written(const SlotPlan& plan, const KeyboardMap& map);

  /// Notes that `stroke` was made at `time`; strokes on keys of the layout are not tracked.
  void struck(const Stroke& stroke, base::runtime::MonoTime time);

  /// Whether `keycode` is a spare keycode whose row was written.
  [[nodiscard]] bool holds(Keycode keycode) const { return m_rows.contains(keycode); }

  /// The keycodes whose rows were written, ascending.
  [[nodiscard]] std::vector<Keycode> rows() const;

  /// Forgets every written row.
  void clear() {
    m_rows.clear();
    m_struck.clear();
  }

 private:
  [[nodiscard]] std::size_t columns() const { return std::size_t{m_groups} * 2; }

  std::uint8_t m_groups;
  std::chrono::nanoseconds m_rest;
  // The rows as last written.
  std::map<Keycode, SlotRow> m_rows;
  // When each slot (keycode, column) was last struck.
  std::map<std::pair<Keycode, std::size_t>, base::runtime::MonoTime> m_struck;
};

}  // namespace tolvar::computer_use::x11
