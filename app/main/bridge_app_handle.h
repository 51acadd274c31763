#pragma once
// The application around the core when it runs without windows: application events go to the pages
// through the bridge's event hub, window requests have nothing to act on, and there is no system-wide
// hotkey service (a shortcut is checked for its form but cannot be registered).

#include <functional>
#include <memory>

#include "app/app_handle.h"
#include "app/host/event_hub.h"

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
  /// Modifiers (Ctrl, Shift, Alt, Super), then exactly one other key, joined by "+".
  std::expected<void, std::string> check_shortcut(std::string_view shortcut) override;
  void unregister_all_shortcuts() override {}
  std::expected<void, std::string> register_shortcut(std::string_view shortcut) override;
  void exit(int code) override;

 private:
  std::shared_ptr<host::EventHub> m_events;
  std::function<void(int)> m_request_exit;
};

}  // namespace tolvar::app::program
