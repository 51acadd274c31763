#pragma once
// The rows a run of the typist has written, recorded on the root window, so that a later run can take
// over the rows of one that ended without writing them back: one that was killed, or one that closed
// while a program had not yet shown that it read the strokes on them.
//
// Each run owns a small unmapped window that carries the run's random name (_TOLVAR_TYPIST_OWNER), and
// keeps its record in the root window's property _TOLVAR_TYPIST_ROWS_<name>. The X server destroys a
// client's windows when its connection closes, however the process ended: a record whose window is gone,
// or carries another name, is of a run that has ended. A running one's rows are never touched, and
// neither is a row that no longer holds what was recorded (another program wrote it since). A run that
// found every spare keycode held by others says so in its record, with the time it last did: the
// others give back the rows whose strokes have been read once they are idle.
//
// A run writes its record under a server grab (ServerGrab), together with the rows it names, and reads
// the others' under the same grab before it writes rows: what it reads is never half another's work.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <xcb/xcb.h>

#include "computer-use/x11/spare_slots.h"
#include "computer-use/x11/x_connection.h"

namespace tolvar::computer_use::x11 {

/// The most rows and receivers per row a record holds; more are not written (nor read).
inline constexpr std::size_t kMaxRecordedRows = 256;
inline constexpr std::size_t kMaxRecordedReceivers = 32;

/// What one run records.
struct RunRecord {
  xcb_window_t owner = 0;
  /// When the run last found no row it could have, in milliseconds of the system's monotonic clock
  /// (modulo 2^32); 0 when it did not.
  std::uint32_t wanted_at = 0;
  std::vector<RecordedRow> rows{};
  /// The process of each receiver named in the rows, as the X server knew it (0: unknown): a window that
  /// now belongs to another process is a new window of a reused id.
  std::map<Receiver, std::uint32_t> pids{};

  bool operator==(const RunRecord&) const = default;
};

/// A record's values (CARDINAL): 2 (the form's version; every version begins with its number and the
/// owner window, so that a run can tell whether the writer of a record it cannot read still runs), the
/// owner window, `wanted_at` and the number
/// of rows; for each row its keycode, its number of receivers, its eight keysyms and the receivers; then
/// the number of receivers with a process, and each receiver with its process id.
[[nodiscard]] std::vector<std::uint32_t> encode_record(const RunRecord& record);

/// None for values that are not a record of this form.
[[nodiscard]] std::optional<RunRecord> decode_record(std::span<const std::uint32_t> values);

/// What the records on the display say.
struct OtherRuns {
  /// The rows of runs that have ended, with their receivers' processes.
  std::vector<RecordedRow> ended{};
  std::map<Receiver, std::uint32_t> ended_pids{};
  /// The keycodes whose rows runs still running hold.
  std::set<Keycode> running{};
  /// The latest time a running run wanted rows (RunRecord::wanted_at), 0 when none did.
  std::vector<std::uint32_t> wanted_at{};
};

class RowRecord {
 public:
  /// Creates the run's window and name on `x`, which must outlive this.
  [[nodiscard]] static std::expected<RowRecord, std::string> open(const XConnection& x);

  /// Reads the other runs' records; with `take_ended`, deletes those of ended runs, whose rows the
  /// caller then holds (it runs this under a server grab, so that no two runs take the same rows).
  /// Without, the ended runs' rows are listed all the same. A record of another version stays while
  /// its writer runs (its rows are not listed).
  [[nodiscard]] OtherRuns survey(bool take_ended);

  /// Writes this run's record, when it changed; deletes it when it has no rows and wants none.
  void publish(RunRecord record);

 private:
  RowRecord(const XConnection& x, xcb_window_t window, std::string name, xcb_atom_t property,
            xcb_atom_t owner_atom)
      : m_x(&x), m_window(window), m_name(std::move(name)), m_property(property), m_owner_atom(owner_atom) {}

  // Whether `owner` still carries `name`: its run is running.
  [[nodiscard]] bool running(xcb_window_t owner, std::string_view name) const;

  const XConnection* m_x;
  xcb_window_t m_window;
  std::string m_name;
  xcb_atom_t m_property;
  xcb_atom_t m_owner_atom;
  std::vector<std::uint32_t> m_published{};
  // Names of the root window's properties seen before (atoms never change their names).
  std::map<xcb_atom_t, std::string> m_names{};
};

}  // namespace tolvar::computer_use::x11
