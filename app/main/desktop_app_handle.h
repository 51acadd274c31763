#pragma once
// The application around the core when it has windows: application events go to the pages through the
// bridge's event hub, window requests go to the GTK windows, and shortcuts to the X11 key grab.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "app/app_handle.h"
#include "app/desktop/hotkey.h"
#include "app/desktop/windows.h"
#include "app/host/streams/event_hub.h"

namespace tolvar::app::program {

class DesktopAppHandle final : public AppHandle {
 public:
  /// `windows` and `hotkey` must outlive every use of the handle through close_shortcuts(). `hotkey` is
  /// null when the display gives no key grab, with `no_key_grab` saying why. `request_exit` is called,
  /// from any thread, with the code the application should end with.
  DesktopAppHandle(std::shared_ptr<host::EventHub> events, desktop::DesktopWindows& windows,
                   desktop::HotkeyService* hotkey, std::string no_key_grab,
                   std::function<void(int)> request_exit)
      : m_events(std::move(events)),
        m_windows(windows),
        m_hotkey(hotkey),
        m_no_key_grab(std::move(no_key_grab)),
        m_request_exit(std::move(request_exit)) {}

  void emit(std::string_view event, std::string payload) override;
  void show_window(std::string_view label) override;
  void hide_window(std::string_view label) override;
  void unregister_all_shortcuts() override;
  std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override;
  void exit(int code) override;

  /// Once the main loop has ended: a caller on another thread would wait for it in vain, so shortcut
  /// requests fail from here on (unregistering does nothing). On the main thread.
  void close_shortcuts() { m_shortcuts_open = false; }

 private:
  std::shared_ptr<host::EventHub> m_events;
  desktop::DesktopWindows& m_windows;
  desktop::HotkeyService* m_hotkey;
  std::string m_no_key_grab;
  std::function<void(int)> m_request_exit;
  std::atomic<bool> m_shortcuts_open = true;
};

}  // namespace tolvar::app::program
