#pragma once
// AppHandle: what the core asks of the application around it: application events to the windows,
// showing and hiding windows, the system-wide hotkey service and ending the process. The desktop host
// (GTK windows, the X11 key grab) implements it; tests record it (testing/recording_app_handle.h).
//
// Every operation may be called from any thread. Events and window requests are fire-and-forget: the
// host hands them to its event loop, and a failure there is the host's own concern.

#include <expected>
#include <string>
#include <string_view>

#include "app/shortcut/shortcut.h"
#include "records/app_windows.h"

namespace tolvar::app {

/// The label of the main window and of the HUD window.
inline constexpr std::string_view kMainWindow = records::kMainWindowLabel;
inline constexpr std::string_view kHudWindow = records::kHudWindowLabel;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  /// Sends the application event `event` ("estop", "run-status", "approval-requested",
  /// "openrouter-key", "sessions-changed") to every window, with `payload` as its JSON text.
  virtual void emit(std::string_view event, std::string payload) = 0;

  /// Asks the window labelled `label` to show itself, leave the minimised state and take the keyboard
  /// focus; nothing happens when there is no such window.
  virtual void show_window(std::string_view label) = 0;
  /// Hides the window labelled `label`; nothing happens when there is no such window.
  virtual void hide_window(std::string_view label) = 0;

  /// Unregisters every shortcut the application holds; failures are dropped.
  virtual void unregister_all_shortcuts() = 0;
  /// Registers `shortcut` (as parse_shortcut read it) so that its key presses engage the emergency
  /// stop. Fails with the service's text, for instance when another program holds the same keys or
  /// when there is no hotkey service.
  [[nodiscard]] virtual std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) = 0;

  /// Ends the application with `code` once the event loop gets to it.
  virtual void exit(int code) = 0;
};

}  // namespace tolvar::app
