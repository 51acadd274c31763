#pragma once
// The input-synthesis service over XTest: key and button events as the X server's XTEST devices, the
// wheel as buttons 4 to 7, and typing through the keyboard map. A character that no key of the layout
// carries is typed on a spare keycode written for it (spare_slots.h); the rows written stay until the
// service closes, which writes them back to nothing.
//
// No client acknowledges the keys it has read, so a slot struck lately never goes to another character:
// `prepare` writes the rows a whole text needs before its first key and says how much of the text they
// cover (and whether waiting for slots to rest would cover more); `text` and `key` write only slots
// that are free or have rested, and type a part all or nothing. Nothing here sleeps while input is
// being sent: waiting is the caller's, outside its input lock. Closing waits out the rest of the last
// strokes, up to `close_wait`, so that a program still reading them reads them as they were typed.
//
// A key held down through `key` does not repeat: its per-key autorepeat is off until its release.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "base/runtime/clock.h"
#include "computer-use/x11/input_service.h"

namespace tolvar::computer_use::x11 {

struct XTestOptions {
  /// How long a slot of a spare keycode rests after its last stroke before another character may take
  /// it (only when every slot is taken).
  std::chrono::milliseconds slot_rest{30'000};
  /// At most this long does closing wait for the rest of the last strokes on slots.
  std::chrono::milliseconds close_wait{10'000};
  /// The clock those waits are measured on.
  base::runtime::MonotonicClock* clock = nullptr;
};

/// Connects to DISPLAY; fails with the reason when there is no display or no XTEST extension.
[[nodiscard]] std::expected<std::unique_ptr<InputService>, std::string> open_xtest_input(
    XTestOptions options);

}  // namespace tolvar::computer_use::x11
