#pragma once
// The notices of keyboard map changes that other programs make: setxkbmap, a layout switcher, a settings
// panel or an input method framework loads a new keyboard description, or a program changes keys.
//
// The typist's connection asks for the XKB extension's notices. One that came while a server grab of the
// typist's own held is its own doing: its rows, or a key it struck that made the X server take the XTEST
// keyboard's description for the core keyboard's. Another typist of this program changes only the key
// symbols of spare keycodes (row_writer.h), sending the keys between them back as they were: a notice that
// nothing but key symbols changed alters no key of the layout and no row of this typist, and does not
// count. (A program that changes only the symbols of the layout's keys through XKB itself is missed with
// them; those that switch layouts load whole descriptions, and the core protocol's changes come with the
// keys' actions.)

#include <xcb/xcb.h>

#include "computer-use/x11/x_connection.h"

namespace tolvar::computer_use::x11 {

/// Asks for the notices on `x`, whose server has XKB.
void watch_map_changes(const XConnection& x);

/// Whether `event`, taken off `x`, tells that another program changed the keyboard map.
[[nodiscard]] bool changed_by_another_program(const XConnection& x, const xcb_generic_event_t& event);

}  // namespace tolvar::computer_use::x11
