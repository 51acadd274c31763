#pragma once
// The keys each run of the typist has pressed through XTest, recorded on the root window, so that the
// next run lets go of the keys that a run which was killed left down (mid-stroke, or held on purpose),
// and of no others: keys that other programs hold through XTest (xdotool keydown ctrl) stay down. The
// record also holds the keys whose autorepeat a run has turned off while they are down, so that the next
// run turns it on again when a run is killed between a key's press and its release.
//
// The root window's property _TOLVAR_TYPIST_KEYS holds an entry per run: its window, the random name
// that window carries, the keycodes the run has pressed, those it holds down now, and those whose
// autorepeat it has turned off. A run writes its entry before it presses a key not in it yet or turns a
// key's autorepeat off, reading the others' entries under the same server grab; an entry whose window is
// gone, or carries another name, is of a run that has ended. The X server destroys a client's windows when
// its connection closes, however the process ended.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <xcb/xcb.h>

#include "computer-use/x11/keyboard_map.h"
#include "computer-use/x11/row_record.h"
#include "computer-use/x11/x_connection.h"

namespace tolvar::computer_use::x11 {

/// One run's entry.
struct PressedKeys {
  xcb_window_t window = 0;
  std::uint64_t name = 0;
  std::set<Keycode> pressed{};
  std::set<Keycode> held{};
  /// Keys whose autorepeat the run turned off and has not turned on again.
  std::set<Keycode> quieted{};

  bool operator==(const PressedKeys&) const = default;
};

/// The property's values (CARDINAL): 2 (the form's version), then for each entry its window, its name
/// (high and low half), the number of keys pressed, held and quieted, and those keys.
[[nodiscard]] std::vector<std::uint32_t> encode_pressed_keys(const std::vector<PressedKeys>& entries);
/// None for values that are not of this form.
[[nodiscard]] std::optional<std::vector<PressedKeys>> decode_pressed_keys(
    std::span<const std::uint32_t> values);

class PressedKeysRecord {
 public:
  /// Creates the run's window and name on `x`, which must outlive this.
  [[nodiscard]] static std::expected<PressedKeysRecord, std::string> open(const XConnection& x);

  /// Records that this run presses `keycodes` now, holds `held` down and has turned off the autorepeat of
  /// `quieted`: writes only when that adds to what is recorded, or changes what is held or quieted. Under
  /// the caller's server grab (`grab`): X server grabs do not nest, and the keys go down, and their
  /// autorepeat off, under the same grab.
  void note(const ServerGrab& grab, std::span<const Keycode> keycodes, const std::set<Keycode>& held,
            const std::set<Keycode>& quieted);

  struct Others {
    /// The keys that runs which have ended pressed or held.
    std::set<Keycode> ended{};
    /// The keys that running runs hold down.
    std::set<Keycode> held{};
    /// The keys whose autorepeat runs which have ended left off, save those that a running run turned off
    /// itself. They are recorded as this run's until it notes them no longer quieted, so that a run killed
    /// before it turned their autorepeat on again leaves them to the next.
    std::set<Keycode> quieted{};
  };
  /// Reads the other runs' entries and takes those of ended runs out of the record: their keys are the
  /// caller's to let go of, and their autorepeat the caller's to turn on again.
  [[nodiscard]] Others take_ended();

  /// The root window property that holds the record.
  [[nodiscard]] xcb_atom_t property() const { return m_property; }

  /// Takes this run's entry out of the record, unless it still holds keys down: those stay recorded,
  /// with the keys among them whose autorepeat it turned off (`quieted`), for the next run to let go of.
  void close(const std::set<Keycode>& held, const std::set<Keycode>& quieted);

 private:
  PressedKeysRecord(const XConnection& x, xcb_window_t window, std::uint64_t name, xcb_atom_t property,
                    xcb_atom_t owner)
      : m_x(&x), m_property(property), m_owner(owner), m_mine{.window = window, .name = name} {}

  // Reads the entries (under the caller's server grab).
  [[nodiscard]] std::vector<PressedKeys> read() const;
  void write(const std::vector<PressedKeys>& entries) const;
  [[nodiscard]] bool is_mine(const PressedKeys& entry) const;
  // Whether the run of `entry` is still running: its window carries its name.
  [[nodiscard]] bool running(const PressedKeys& entry) const;
  // Puts this run's entry, as it stands, into the record (under the caller's server grab `grab`).
  void publish(const ServerGrab& grab);

  const XConnection* m_x;
  xcb_atom_t m_property;
  xcb_atom_t m_owner;
  PressedKeys m_mine;
  // The entries as `publish` last wrote them, and the grab it wrote them under: within that grab no other
  // client changes them, and a text's part writes twice (its keys' autorepeat off, then on again).
  std::vector<PressedKeys> m_written;
  std::optional<std::uint32_t> m_written_in;
};

}  // namespace tolvar::computer_use::x11
