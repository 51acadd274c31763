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

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/desktop/instance_lock.h"
#include "app/host/static_files.h"
#include "base/glib/main_loop.h"

namespace tolvar::app {
class AppHandle;
class AppState;
namespace host {
class BridgeServer;
}
}  // namespace tolvar::app

namespace tolvar::app::program {

class CommandBridge;
class DesktopAppHandle;

/// Runs the program until it is ended; returns the process's exit code.
[[nodiscard]] int run_program(std::span<const std::string_view> args, host::StaticFiles files);

/// One run of the program, made by start() and ended by its destructor. Lives on the main thread.
class Program {
 public:
  struct Options {
    bool headless = false;
    bool hud_address = false;
    bool print_address = false;
  };
  /// The options of the command line; nullopt for an argument the program does not know.
  [[nodiscard]] static std::optional<Options> parse_options(std::span<const std::string_view> args);

  /// Takes the data folder's lock, starts the bridge, opens the state and, with a display, makes the
  /// windows, the tray icon and the hotkey. Fails with the line to print after "tolvar-agent: ";
  /// whatever was made by then is ended as the destructor says.
  [[nodiscard]] static std::expected<std::unique_ptr<Program>, std::string> start(const Options& options,
                                                                                  host::StaticFiles files);

  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  /// Ends the program: shortcut requests are refused from here on, and the members go in the order
  /// written beside them.
  ~Program();

  /// Prints the addresses where asked (see the top of this file) and runs the main loop until the
  /// program is ended; the exit code asked for.
  [[nodiscard]] int run();

 private:
  struct Desktop;
  class QuitOnSignals;

  Program(const Options& options, desktop::InstanceLock lock);

  /// Ends the main loop with `exit_code`; from any thread.
  void request_exit(int exit_code);
  /// The emergency stop "quit", then the end with exit code 0. Whatever runs stops before the process
  /// goes.
  void quit();
  /// The emergency stop from `source` while the state is open; nothing after.
  void engage_estop(std::string_view source);
  [[nodiscard]] std::expected<void, std::string> open_windows();

  Options m_options;
  std::atomic<int> m_exit_code = 0;
  /// The state while handlers may reach it: cleared before it goes, so a late press of the hotkey or
  /// the tray finds nothing.
  AppState* m_reachable_state = nullptr;

  // Destroyed from the bottom up:
  /// Last: no second program may open the store until this one is done with it.
  desktop::InstanceLock m_lock;
  /// Outlives everything that may quit it (signals, handlers, the windows' handle).
  base::glib::MainLoop m_loop;
  /// SIGINT and SIGTERM end the program from the moment it starts; removed once nothing is left to stop.
  std::unique_ptr<QuitOnSignals> m_signals;
  /// The bridge's commands reach the state through this; it outlives the bridge that calls it.
  std::unique_ptr<CommandBridge> m_commands;
  /// Goes after the state and the windows: their last requests and answers still reach it.
  std::unique_ptr<host::BridgeServer> m_server;
  /// The windows, the tray icon and the key grab, after the handle that points into them. Null headless.
  std::unique_ptr<Desktop> m_desktop;
  std::shared_ptr<DesktopAppHandle> m_desktop_handle;
  std::shared_ptr<AppHandle> m_handle;
  /// First: its tasks end (runs are cancelled) while the bridge still takes their answers and the
  /// windows still take their requests.
  std::unique_ptr<AppState> m_state;
};

}  // namespace tolvar::app::program
