#pragma once
// The input-synthesis service over XTest: key and button events as the X server's XTEST devices, the
// wheel as buttons 4 to 7, and typing through the keyboard map. A character that no key of the layout
// carries is typed on a spare keycode written for it (spare_slots.h).
//
// No slot struck for one character goes to another until the program that received the strokes has
// shown that it handled them: after strokes on written rows the typist pings the receiving window
// (key_receiver.h), and its answer frees the slots. A window that cannot answer (no _NET_WM_PING) keeps
// the slots it received until it is gone. `prepare` writes the rows a whole text needs before its first
// key and says how much of the text they cover, why no more, and whether waiting for an answer that may
// still come would cover more; `text` and `key` write only slots that are free or read, and type a part
// all or nothing. Nothing here sleeps while input is being sent: waiting is the caller's, outside its
// input lock.
//
// The rows written are recorded on the root window (row_record.h). The service's first use takes over the
// rows of runs that ended without writing theirs back; closing waits, up to `close_wait`, for the
// receivers to answer, writes back the rows whose strokes have been read and leaves the others to the
// next run.
//
// A key held down through `key` does not repeat: its per-key autorepeat is off until its release.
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
  /// At most this long does closing wait for the receivers of the last strokes on slots to answer.
  std::chrono::milliseconds close_wait{10'000};
  /// The clock those waits are measured on.
  base::runtime::MonotonicClock* clock = nullptr;
  /// For tests: counts the events taken off the typist's connection.
  std::atomic<std::uint64_t>* events_taken = nullptr;
};

/// Connects to DISPLAY; fails with the reason when there is no display or no XTEST extension.
[[nodiscard]] std::expected<std::unique_ptr<InputService>, std::string> open_xtest_input(
    XTestOptions options);

}  // namespace tolvar::computer_use::x11
