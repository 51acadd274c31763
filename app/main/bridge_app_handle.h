#pragma once
// The application around the core when it runs without windows: application events go to the pages
// through the bridge's event hub, window requests have nothing to act on, and there is no system-wide
// hotkey service (a shortcut is read as on the desktop, but cannot be registered).

#include <functional>
#include <memory>

#include "app/app_handle.h"
#include "app/host/streams/event_hub.h"

namespace tolvar::app::program {

/// What register_shortcut answers without a hotkey service.
inline constexpr std::string_view kNoHotkeyService = "global shortcuts are unavailable in headless mode";

class BridgeAppHandle final : public AppHandle {
 public:
  /// `request_exit` is called, from any thread, with the code the application should end with.
  BridgeAppHandle(std::shared_ptr<host::EventHub> events, std::function<void(int)> request_exit)
      : m_events(std::move(events)), m_request_exit(std::move(request_exit)) {}

  void emit(std::string_view event, std::string payload) override;
  void show_window(std::string_view) override {}
  void hide_window(std::string_view) override {}
  void unregister_all_shortcuts() override {}
  /// Fails with kNoHotkeyService.
  std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override;
  void exit(int code) override;

 private:
  std::shared_ptr<host::EventHub> m_events;
  std::function<void(int)> m_request_exit;
};

}  // namespace tolvar::app::program
