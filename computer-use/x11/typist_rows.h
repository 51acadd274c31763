#pragma once
// The rows of spare keycodes that this typist writes (spare_slots.h), shared with the other typists of
// the display: other runs of this program, each with a record on the root window (row_record.h).
// Deciding which keycodes a text gets, writing them and recording them happen under one server grab,
// after the others' records and the keyboard map have been read again: two typists never write the same
// keycode, and none writes back a row another holds or another program changed.
//
// A run that finds every spare keycode held by others says so in its record; a run that is idle gives
// back the rows whose strokes have all been read once another wants rows, so that two runs can take
// turns.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/clock.h"
#include "computer-use/x11/keyboard_map.h"
#include "computer-use/x11/pressed_keys_record.h"
#include "computer-use/x11/row_record.h"
#include "computer-use/x11/spare_slots.h"
#include "computer-use/x11/x_connection.h"
#include "computer-use/x11/xtest_keyboard.h"

namespace tolvar::computer_use::x11 {

/// How long another run's wish for rows stands without being said again.
inline constexpr std::chrono::milliseconds kWishStands{2000};

class TypistRows {
 public:
  struct Hooks {
    /// The process of a receiver, for the record (0: unknown).
    std::function<std::uint32_t(Receiver)> pid_of;
    /// A receiver of strokes on an ended run's row, taken over with the row, with its recorded process.
    std::function<void(Receiver, std::uint32_t)> adopted;
  };

  /// `x` and `clock` must outlive this. `xkb`: the server has XKB, and rows use four groups.
  TypistRows(const XConnection& x, bool xkb, Hooks hooks, base::runtime::MonotonicClock& clock);

  [[nodiscard]] SpareSlots& slots() { return m_slots; }
  [[nodiscard]] const SpareSlots& slots() const { return m_slots; }

  /// The core keyboard map as the server has it now.
  [[nodiscard]] std::expected<KeyboardMap, std::string> read_map() const;

  /// Opens this run's record and, under one grab, takes over the rows of runs that ended and releases
  /// through `keyboard` the keys that are down and that no running typist holds: on spare keycodes and
  /// the rows taken over, and those that runs which ended pressed (`pressed`: a run killed mid-stroke
  /// leaves its key down, repeating). Keys other programs hold stay down. Without a record this run
  /// cannot tell which rows others hold.
  void start(XTestKeyboard& keyboard, const PressedKeysRecord::Others& pressed);

  /// What a write found of the other runs.
  struct Written {
    KeyboardMap map;
    SlotPlan plan;
    /// Other running typists hold rows.
    bool others_hold_rows = false;
  };

  /// Under the caller's grab (`grab`): reads the other runs' records (taking over the rows of those that
  /// ended) and the keyboard map, forgets rows another program changed, writes the rows of the plan
  /// `plan` makes of the map, and publishes this run's record, which says it wants rows when the plan
  /// covers less than `needed` keysyms and others hold rows.
  [[nodiscard]] std::expected<Written, std::string> write(
      const ServerGrab& grab, std::size_t needed, const std::function<SlotPlan(const KeyboardMap&)>& plan);

  /// Under one grab: writes back to nothing the rows whose strokes have all been read, still holding
  /// what was written, except those of `kept` keycodes; publishes the record.
  void clear_read(const std::vector<Keycode>& kept);

  /// Publishes the record as the slots stand (after strokes changed who may still read them).
  void publish();

  /// Reads the other runs' records again (no grab: nothing is taken).
  void survey();

  /// The keycodes on which a typist may have left a key down: the spare ones, this run's rows and those
  /// of runs that ended (as of the latest survey), none that a running run holds.
  [[nodiscard]] std::vector<Keycode> off_layout(const KeyboardMap& map) const;

  /// Whether another running typist wanted rows lately, as of the latest survey or write.
  [[nodiscard]] bool others_want() const;

  /// Whether this run wanted rows lately.
  [[nodiscard]] bool wants() const;

  /// Whether this run has rows written.
  [[nodiscard]] bool holds_rows() const { return !m_slots.rows().empty(); }

 private:
  // Takes over the ended runs' rows that `others` names and that `map` still holds.
  void adopt(const OtherRuns& others, const KeyboardMap& map);
  [[nodiscard]] std::uint32_t now_ms() const;
  [[nodiscard]] bool fresh(std::uint32_t wanted_at) const;

  const XConnection& m_x;
  bool m_xkb;
  Hooks m_hooks;
  base::runtime::MonotonicClock& m_clock;
  SpareSlots m_slots;
  std::optional<RowRecord> m_record;
  OtherRuns m_others;
  // When this run last wanted rows (RunRecord::wanted_at); 0: it did not.
  std::uint32_t m_wanted_at = 0;
};

}  // namespace tolvar::computer_use::x11
