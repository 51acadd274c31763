#pragma once
// The tray icon (an Ayatana AppIndicator) and its fixed menu: show the main window, emergency stop,
// resume after it, quit. The menu never changes after it is built.

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

namespace tolvar::app::desktop {

struct TrayMenuItem {
  /// What the menu handler receives; empty for the separator.
  std::string_view id;
  std::string_view text;
};

inline constexpr std::array kTrayMenu{
    TrayMenuItem{"show", "Show Tolvar Agent"},
    TrayMenuItem{"estop", "Emergency stop"},
    TrayMenuItem{"resume", "Resume after emergency stop"},
    TrayMenuItem{"", ""},
    TrayMenuItem{"quit", "Quit"},
};

/// Whether something on this desktop shows tray icons: a StatusNotifier host on the session bus, or an
/// XEmbed system tray on the display. Without one the icon would be invisible, and the program makes
/// closing the main window quit instead. On the main thread.
[[nodiscard]] bool tray_host_available();

class Tray {
 public:
  /// Builds the icon and its menu on the main thread; `on_item` runs there with the clicked item's id.
  [[nodiscard]] static std::expected<std::unique_ptr<Tray>, std::string> build(
      std::function<void(std::string_view id)> on_item);

  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  ~Tray();

  /// The menu as built, for the program's own tests.
  [[nodiscard]] GtkMenu* menu() const;

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> m_impl;
};

}  // namespace tolvar::app::desktop
