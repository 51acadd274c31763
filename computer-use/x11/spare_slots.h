#pragma once
// The spare keycodes (keycodes without keysyms) on which the typist writes the characters that no key
// of the user's layout carries, and which slot of them each character gets.
//
// An X client reads a key event's keysym from its own copy of the keyboard map, and Xlib refreshes that
// copy as soon as it has read the notice of a change off the wire, before it handles the key events
// queued ahead of the notice. A keycode struck for one character and then set to another is therefore
// read as the other one by a client that lags behind, however long the typist waits in between. So a
// slot, once written, keeps its character until every program that received strokes on it has shown
// that it handled them, or its window is gone (reading_watch.h): time alone proves nothing, and the
// last resort there, which lets a slot go after a while all the same, is a risk taken knowingly. Each
// spare keycode offers eight slots, the two levels (without and with Shift) of four
// XKB groups, and a key event carries its group and its Shift state, so a client that reads it late
// still finds the character it was struck for. Writing a further slot of a keycode rewrites its row with
// the other slots as they are.
//
// Slots are handed out group by group (group 1 of every spare keycode first, which clients that ignore
// XKB read as well), both levels of a keycode together. Only when every slot is taken does one go to
// another character, among those whose strokes have all been read: the least recently struck of those
// whose characters the text does not need, else the one whose character it needs last. The typist
// writes everything a text needs before its first stroke, so within one text no slot changes at all; a
// text that needs more slots than it can have is typed as far as they reach (see xtest_input.h).
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "computer-use/x11/keyboard_map.h"

namespace tolvar::computer_use::x11 {

/// Two levels in each of four groups.
inline constexpr std::size_t kSlotsPerKey = 2 * kMaxGroups;

/// A whole row of a spare keycode as the typist writes it, column 2g + level for group g.
using SlotRow = std::array<Keysym, kSlotsPerKey>;

/// The window whose program reads a stroke's key events; 0 when none does.
using Receiver = std::uint32_t;

/// A written row, and the receivers that may not have read every stroke on it yet.
struct RecordedRow {
  Keycode keycode = 0;
  SlotRow keysyms{};
  std::vector<Receiver> unread{};

  bool operator==(const RecordedRow&) const = default;
};

/// What typing the start of a text needs first.
struct SlotPlan {
  /// The rows to write, each whole, in ascending keycode order.
  std::vector<std::pair<Keycode, SlotRow>> rows{};
  /// How many keysyms from the start the plan makes typeable; 0 when no slot can be had at all.
  std::size_t covered = 0;
  /// When the plan falls short while a slot could have gone to another character but for strokes on it
  /// not known to be read: the receiver of the least recently struck such slot.
  std::optional<Receiver> blocked_by{};

  bool operator==(const SlotPlan&) const = default;
};

class SpareSlots {
 public:
  /// `groups`: how many XKB groups slots may use (1 when the server has no XKB).
  explicit SpareSlots(std::uint8_t groups);

  /// Forgets the rows that no longer hold what was written on them: another client changed them.
  void reconcile(const KeyboardMap& map);

  /// The keycodes whose rows another running typist holds: they are neither struck nor written.
  void set_foreign(std::set<Keycode> keycodes) { m_foreign = std::move(keycodes); }

  /// Where `keysym` is struck: on a key of the user's layout (group 1), else in a slot of a written row.
  [[nodiscard]] std::optional<Stroke> find(const KeyboardMap& map, Keysym keysym) const;

  /// The slots for typing `keysyms`: those that `find` lacks get free slots, else slots whose strokes
  /// have all been read and whose characters the covered part does not type (see the header's
  /// comment). Covers as much of `keysyms` from their start as the slots allow. Rows of `pinned` keycodes
  /// (held keys) are left alone. `counted_read` names receivers to count as having read everything
  /// (to learn what their answer would give); none by default.
  [[nodiscard]] SlotPlan plan(const KeyboardMap& map, std::span<const Keysym> keysyms,
                              std::span<const Keycode> pinned,
                              const std::function<bool(Receiver)>& counted_read = {}) const;

  /// How many slots there are for characters off the layout: those of the spare keycodes and of the
  /// written rows, less the rows of `pinned` keycodes.
  [[nodiscard]] std::size_t capacity(const KeyboardMap& map, std::span<const Keycode> pinned) const;

  /// Notes that the rows of `plan` were written; `map` is read afterwards and tells what the server made
  /// of them (it fills in some slots itself, such as a letter's capital on the Shift level).
  void written(const SlotPlan& plan, const KeyboardMap& map);

  /// Notes that `stroke` went to `receiver` as the typist's stroke number `serial` (they ascend). A stroke
  /// on a key of the layout holds no slot, but its receiver may still read it with another keyboard map
  /// should another program change the map: who may read it is tracked all the same.
  void struck(const Stroke& stroke, Receiver receiver, std::uint64_t serial);

  /// `receiver` has handled every stroke up to number `serial`.
  void read(Receiver receiver, std::uint64_t serial);

  /// The number of the latest stroke that `receiver` is known to have handled; 0 when none is.
  [[nodiscard]] std::uint64_t read_up_to(Receiver receiver) const;

  /// The receivers that may not have read every stroke, on a written slot or a key of the layout, each
  /// with the number of its latest such stroke.
  [[nodiscard]] std::map<Receiver, std::uint64_t> unread() const;

  /// Takes over a row that a run of the typist which has ended wrote, with the receivers that may not
  /// have read its strokes yet (they count as struck before all of this run's); only when `map` holds it
  /// as recorded, and it is not written (or foreign) here. Tells whether it was taken.
  bool adopt(const RecordedRow& row, const KeyboardMap& map);

  /// The written rows as the map held them when written, with the receivers that may still read them.
  [[nodiscard]] std::vector<RecordedRow> recorded() const;

  /// Whether `keycode` is a spare keycode whose row was written.
  [[nodiscard]] bool holds(Keycode keycode) const { return m_rows.contains(keycode); }

  /// The keycodes whose rows were written, ascending; with `read_only`, only those whose strokes have
  /// all been read.
  [[nodiscard]] std::vector<Keycode> rows(bool read_only = false) const;

  /// Forgets the rows of `keycodes` (written back to nothing).
  void forget(std::span<const Keycode> keycodes);

 private:
  using Slot = std::pair<Keycode, std::size_t>;  // keycode and column
  struct Use {
    // The number of its latest stroke; 0 for a slot taken over from an ended run.
    std::uint64_t last = 0;
    // Receivers that may not have read its strokes, with the number of the latest stroke to each.
    std::map<Receiver, std::uint64_t> unread{};
  };

  [[nodiscard]] std::size_t columns() const { return std::size_t{m_groups} * 2; }
  [[nodiscard]] bool usable(Keycode keycode) const { return !m_foreign.contains(keycode); }

  std::uint8_t m_groups;
  // The rows as last written.
  std::map<Keycode, SlotRow> m_rows;
  // The slots struck (or taken over) and not yet rewritten.
  std::map<Slot, Use> m_uses;
  // Receivers that may not have read strokes on keys of the layout, with the number of the latest.
  std::map<Receiver, std::uint64_t> m_layout_unread;
  // How far each receiver is known to have read.
  std::map<Receiver, std::uint64_t> m_read;
  std::set<Keycode> m_foreign;
};

}  // namespace tolvar::computer_use::x11
