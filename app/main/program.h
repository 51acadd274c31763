#pragma once
// The program's start and run: the one-instance lock of the data folder, the bridge, the shared state
// behind it, and, with a display, the windows, the tray icon and the emergency-stop hotkey; then the
// GLib main loop until the user quits or SIGINT or SIGTERM arrives (the emergency stop with the source
// "quit", then exit code 0).
//
//   tolvar-agent [--headless] [--hud-address] [--print-address]
//
// Without a display (or with --headless) there are no windows: the program serves the front end and
// prints the main window's address (its token in the fragment) as the first line of standard output, to
// be opened in a browser on this machine. --hud-address prints the HUD's address as the second line.
// --print-address prints them with windows too, for a program that drives the windowed one through the
// bridge as its pages do (its desktop tests).

#include <span>
#include <string_view>

#include "app/host/static_files.h"

namespace tolvar::app::program {

/// Runs the program until it is ended; returns the process's exit code.
[[nodiscard]] int run_program(std::span<const std::string_view> args, host::StaticFiles files);

}  // namespace tolvar::app::program
