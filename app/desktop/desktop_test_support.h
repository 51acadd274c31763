#pragma once
// What the desktop tests share: GTK started once on the test's X display, the main loop turned until a
// condition holds, and the output of the X tools they check the windows with.

#include <array>
#include <chrono>
#include <cstdio>
#include <string>

#include <gtk/gtk.h>

namespace tolvar::app::desktop::testing {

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

/// The standard output of `command` (run by the shell) and its exit status.
struct CommandResult {
  std::string output;
  int status = -1;
};

inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  while (const std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe))
    result.output.append(buffer.data(), n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace tolvar::app::desktop::testing
