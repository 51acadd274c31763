#pragma once
// Writes rows of spare keycodes (spare_slots.h) in as few requests as the X server allows. Every request
// that changes the keyboard map is a notice to every client, and some take each notice hard: a window
// manager that grabs its keys anew after each one falls behind by a tenth of a second per notice and
// meanwhile handles no click. So all the rows of one write go in one request: with XKB, one SetMap over
// the keycodes from the lowest row to the highest, the keys between them sent back as the server has
// them (read under the caller's grab, so they come back unchanged: an XKB map holds them exactly, where
// the core protocol's form of them would lose their key types); without XKB, one core request per run of
// consecutive keycodes.
//
// A row is written as it is given: each group with a keysym is a group of two levels (the level with
// Shift may be NoSymbol), and a row without any keysym is written back to nothing. The server fills in
// nothing itself, as the core protocol would (a letter's capital on the Shift level).

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "computer-use/x11/keyboard_map.h"
#include "computer-use/x11/spare_slots.h"
#include "computer-use/x11/x_connection.h"

namespace tolvar::computer_use::x11 {

/// Writes `rows` (ascending keycodes, each once) on `x`, whose server has XKB when `xkb` is true. The
/// caller holds a server grab: the keys between the rows must not change meanwhile. Gives the server's
/// error text when a request failed.
[[nodiscard]] std::optional<std::string> write_rows(const XConnection& x, bool xkb,
                                                    std::span<const std::pair<Keycode, SlotRow>> rows);

}  // namespace tolvar::computer_use::x11
