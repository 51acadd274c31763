#pragma once
// What the desktop tests share: GTK started once on the test's X display, the main loop turned until a
// condition holds, and the X tools they check the windows with, run through the shell.

#include <chrono>
#include <string>

#include <gtk/gtk.h>

#include "testing/run_command.h"

namespace tolvar::testing {

/// GTK on $DISPLAY, started once; false when there is no display.
inline bool gtk_ready() {
  static const bool ready = gtk_init_check(nullptr, nullptr) != FALSE;
  return ready;
}

/// Turns the default main loop until `done()` holds. The limit only keeps a broken test from hanging;
/// nothing here depends on how fast the display answers.
template <typename Done>
bool turn_until(Done done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!done()) g_usleep(2000);
  }
  return true;
}

/// Runs `command` with `sh -c`: its standard output and exit status.
inline CommandResult run_shell(const std::string& command) {
  return run_command({"sh", "-c", command});
}

}  // namespace tolvar::testing
