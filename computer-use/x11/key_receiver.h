#pragma once
// Where the key events that the typist sends go, and how it learns that their program has handled them:
// a _NET_WM_PING sent after the strokes to the program's top-level window comes back only once the
// program has handled every event before it, the key events among them (the X server delivers a
// client's events in order, and the XTEST events of a request before the typist's next request).
//
// The receiver of a stroke is the window that stands for the program reading it: of the focus window
// and its ancestors, the first that lists _NET_WM_PING in WM_PROTOCOLS, else the first with WM_STATE
// (a managed top-level), else the top-level itself. With the focus on the root window (or following the
// pointer), the top-level under the pointer; no program at all when the focus is nowhere, or the keys
// land on the root window and no client there selects them. While another client grabs the keyboard,
// the keys go to it whatever the focus, and the X server does not say which client that is: they go to
// `kKeyboardGrab`, which stands for it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <xcb/xcb.h>

#include "computer-use/x11/spare_slots.h"
#include "computer-use/x11/x_connection.h"

namespace tolvar::computer_use::x11 {

/// The receiver that stands for the client grabbing the keyboard: no window has this id (X ids use 29 bits).
inline constexpr Receiver kKeyboardGrab = 0xffffffffU;

struct KeyReceiver {
  /// 0: no program reads the keys.
  Receiver window = 0;
  /// The window answers _NET_WM_PING, so it can show how far it has read.
  bool pings = false;

  bool operator==(const KeyReceiver&) const = default;
};

class KeyReceivers {
 public:
  /// `x` must outlive this; `tag` marks this typist's pings, so that answers to other clients' pings
  /// (the window manager's) are not taken for answers to its own.
  KeyReceivers(const XConnection& x, std::uint32_t tag);

  /// Where a key event sent now goes.
  [[nodiscard]] KeyReceiver current() const;

  /// Asks `receiver` to answer once it has handled everything sent before; `serial` comes back with the
  /// answer. Nothing is waited for: answers arrive as events (see `answer`) on the root window, to a
  /// client that selects SubstructureNotify there.
  void ping(Receiver receiver, std::uint64_t serial) const;

  /// Wakes the program of `receiver` with an event that Xlib drops: a program that handles one event
  /// each time its connection wakes it takes one more from its queue.
  void nudge(Receiver receiver) const;

  /// The receiver and serial that `event` answers; none for any other event.
  [[nodiscard]] std::optional<std::pair<Receiver, std::uint64_t>> answer(
      const xcb_generic_event_t& event) const;

  /// Whether `receiver` lists _NET_WM_PING among its WM_PROTOCOLS.
  [[nodiscard]] bool answers_pings(Receiver receiver) const;

  /// How messages name the receiver: its title in quotation marks, or its window id; the client grabbing
  /// the keyboard as such.
  [[nodiscard]] std::string name(Receiver receiver) const;

 private:
  // The program's window on the way up from `window` to its top-level; see the header's comment.
  [[nodiscard]] KeyReceiver program_of(xcb_window_t window) const;
  // Whether some client selects key events on `window`.
  [[nodiscard]] bool selects_keys(xcb_window_t window) const;
  // Whether some client selects key events on `window` or on a window inside it.
  [[nodiscard]] bool selects_keys_within(xcb_window_t window) const;
  // Whether another client grabs the keyboard, as the reply to a grab of `m_unmapped` says.
  [[nodiscard]] bool grabbed(xcb_grab_keyboard_cookie_t grab) const;

  const XConnection& m_x;
  std::uint32_t m_tag;
  xcb_atom_t m_wm_protocols;
  xcb_atom_t m_net_wm_ping;
  xcb_atom_t m_wm_state;
  xcb_atom_t m_nudge;
  // A window never mapped: grabbing the keyboard on it fails, telling whether another client grabs it
  // (the X server checks that first) and grabbing nothing.
  xcb_window_t m_unmapped;
};

}  // namespace tolvar::computer_use::x11
