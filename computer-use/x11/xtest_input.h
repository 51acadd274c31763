#pragma once
// The input-synthesis service over XTest: key and button events as the X server's XTEST devices, the
// wheel as buttons 4 to 7, and typing through the keyboard map. A character that no key of the layout
// carries is typed on a slot of a spare keycode written for it (spare_slots.h), in rows shared with the
// other typists of the display (typist_rows.h).
//
// No slot struck for one character goes to another until the program that received the strokes has
// shown that it handled them, or its window is gone (reading_watch.h): a program that answers
// _NET_WM_PING answers a ping sent after the strokes; the process of one that cannot is looked at. A
// program that shows neither keeps its slots until the last resort: `last_resort` after its latest
// stroke they may go to characters typed into other windows, and into itself too when it gives no sign
// at all. `prepare` writes the rows a whole text needs before its first key and says how much of the
// text they cover, why no more, and whether waiting would cover more; `text` and `key` write only slots
// that are free or read, and type a part all or nothing. Nothing here sleeps while input is being sent:
// waiting is the caller's, outside its input lock.
//
// The service's first use takes over the rows of runs that ended without writing theirs back, and lets go of
// the keys they left down: those on spare keycodes and those that runs of this program pressed
// (pressed_keys_record.h), while keys that other programs hold on the layout's keycodes stay down; closing
// waits, up to `close_wait`, for the receivers to show that they read, writes back the rows whose strokes
// have been read and leaves the others to the next run. While idle, rows whose strokes have been read go back
// when another run wants rows, and programs that cannot answer pings are looked at until they have read their
// keys (woken meanwhile when they keep events queued).
//
// The parts and taps of a text readied by `prepare` go to the program that had the input focus then, or
// nowhere (typing_focus.h).
//
// No key typed or held down through `key` repeats: its per-key autorepeat is off from its press to its
// release (pressed_keys_record.h keeps the keys whose autorepeat is off for the next run, should this one
// be killed meanwhile).
//
// While a ping is out, every event about the root window's children comes to the typist's connection
// with the answers; a thread of the service takes them as they come, so that a receiver that never
// answers (a stopped program) leaves none to pile up while the service is idle.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "base/runtime/clock.h"
#include "computer-use/x11/input_service.h"

namespace tolvar::computer_use::x11 {

struct XTestOptions {
  /// How long a receiver may leave a ping unanswered before typing stops waiting for its answer (it
  /// waits on as long as answers keep coming).
  std::chrono::milliseconds patience{10'000};
  /// How long after its latest stroke the slots of a receiver that has not shown it read them stop
  /// keeping their characters for typing into other windows (and into itself, when it gives no sign).
  std::chrono::milliseconds last_resort{10'000};
  /// At most this long does closing wait for the receivers of the last strokes on slots to show they
  /// read them.
  std::chrono::milliseconds close_wait{10'000};
  /// How long the service stays idle before it gives back read rows that another run wants.
  std::chrono::milliseconds give_back_after{2'000};
  /// The clock those waits are measured on.
  base::runtime::MonotonicClock* clock = nullptr;
  /// For tests: counts the events taken off the typist's connection.
  std::atomic<std::uint64_t>* events_taken = nullptr;
  /// For tests: the keyboard is driven as on an X server without XKB, through the core protocol alone
  /// (an X server of today cannot turn XKB off).
  bool without_xkb = false;
};

/// Connects to DISPLAY; fails with the reason when there is no display or no XTEST extension.
[[nodiscard]] std::expected<std::unique_ptr<InputService>, std::string> open_xtest_input(
    XTestOptions options);

}  // namespace tolvar::computer_use::x11
