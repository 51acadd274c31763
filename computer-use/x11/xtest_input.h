#pragma once
// The input-synthesis service over XTest: key and button events as the X server's XTEST devices, the
// wheel as buttons 4 to 7, and typing through the keyboard map. A character that no key carries is
// typed on a spare keycode (one without keysyms) mapped to it for the time being and mapped back to
// nothing afterwards.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "base/runtime/clock.h"
#include "computer-use/x11/input_service.h"

namespace tolvar::computer_use::x11 {

struct XTestOptions {
  /// Clients read a key event's keysym from the keyboard map as it is when they read the event, so a
  /// spare keycode is mapped anew only this long after the last stroke that used its old keysym.
  std::chrono::milliseconds remap_settle{60};
  /// The clock those waits are measured on.
  base::runtime::MonotonicClock* clock = nullptr;
};

/// Connects to DISPLAY; fails with the reason when there is no display or no XTEST extension.
[[nodiscard]] std::expected<std::unique_ptr<InputService>, std::string> open_xtest_input(
    XTestOptions options);

}  // namespace tolvar::computer_use::x11
