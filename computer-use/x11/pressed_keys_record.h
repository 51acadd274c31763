#pragma once
// The keys each run of the typist has pressed through XTest, recorded on the root window, so that the
// next run lets go of the keys that a run which was killed left down (mid-stroke, or held on purpose),
// and of no others: keys that other programs hold through XTest (xdotool keydown ctrl) stay down.
//
// The root window's property _TOLVAR_TYPIST_KEYS holds an entry per run: its window, the random name
// that window carries, the keycodes the run has pressed, and those it holds down now. A run writes its
// entry before it presses a key not in it yet, reading the others' entries under the same server grab;
// an entry whose window is gone, or carries another name, is of a run that has ended. The X server
// destroys a client's windows when its connection closes, however the process ended.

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

  bool operator==(const PressedKeys&) const = default;
};

/// The property's values (CARDINAL): 1 (the form's version), then for each entry its window, its name
/// (high and low half), the number of keys pressed and held, and those keys.
[[nodiscard]] std::vector<std::uint32_t> encode_pressed_keys(const std::vector<PressedKeys>& entries);
/// None for values that are not of this form.
[[nodiscard]] std::optional<std::vector<PressedKeys>> decode_pressed_keys(
    std::span<const std::uint32_t> values);

class PressedKeysRecord {
 public:
  /// Creates the run's window and name on `x`, which must outlive this.
  [[nodiscard]] static std::expected<PressedKeysRecord, std::string> open(const XConnection& x);

  /// Records that this run presses `keycodes` now and holds `held` down: writes only when that adds to
  /// what is recorded, or changes what is held. Under the caller's server grab (`grab`): X server grabs
  /// do not nest, and the keys go down under the same grab.
  void note(const ServerGrab& grab, std::span<const Keycode> keycodes, const std::set<Keycode>& held);

  struct Others {
    /// The keys that runs which have ended pressed or held.
    std::set<Keycode> ended{};
    /// The keys that running runs hold down.
    std::set<Keycode> held{};
  };
  /// Reads the other runs' entries and takes those of ended runs out of the record: their keys are the
  /// caller's to let go of.
  [[nodiscard]] Others take_ended();

  /// Takes this run's entry out of the record, unless it still holds keys down: those stay recorded
  /// for the next run to let go of.
  void close(const std::set<Keycode>& held);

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
  // Puts this run's entry, as it stands, into the record (under the caller's server grab).
  void publish();

  const XConnection* m_x;
  xcb_atom_t m_property;
  xcb_atom_t m_owner;
  PressedKeys m_mine;
};

}  // namespace tolvar::computer_use::x11
