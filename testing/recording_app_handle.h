#pragma once
// RecordingAppHandle: the application around the core, for tests. It records the events sent to the
// windows and every window, hotkey and exit request, and plays a hotkey service: shortcuts are recorded
// as shortcut_text writes them, and one can be marked as held by another program, whose registration
// then fails.
//
//   auto handle = std::make_shared<RecordingAppHandle>();
//   engage_estop(state, "tray");
//   EXPECT_THAT(handle->events(), ElementsAre(AppEvent{"estop", R"({"latched":true,"source":"tray"})"}));

#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"

namespace tolvar::testing {

/// One application event as it was sent.
struct AppEvent {
  std::string name{};
  /// The payload's JSON text.
  std::string payload{};

  bool operator==(const AppEvent&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const AppEvent& event) {
    return out << event.name << " " << event.payload;
  }
};

class RecordingAppHandle final : public app::AppHandle {
 public:
  void emit(std::string_view event, std::string payload) override;
  void show_window(std::string_view label) override;
  void hide_window(std::string_view label) override;
  void unregister_all_shortcuts() override;
  std::expected<void, std::string> register_shortcut(const app::Shortcut& shortcut) override;
  void exit(int code) override;

  /// Makes the registration of `shortcut` (as shortcut_text writes it) fail, as when another program
  /// holds it.
  void hold_elsewhere(std::string shortcut);
  /// Called with every event after it is recorded, on the emitting thread (with no lock held).
  void on_event(std::function<void(const AppEvent&)> hook);

  [[nodiscard]] std::vector<AppEvent> events() const;
  /// The events named `name`, payloads only.
  [[nodiscard]] std::vector<std::string> payloads(std::string_view name) const;
  /// Window, hotkey and exit requests in order: "show main", "hide hud", "unregister all",
  /// "register Ctrl+Alt+X", "exit 0".
  [[nodiscard]] std::vector<std::string> requests() const;
  /// The shortcut registered now.
  [[nodiscard]] std::optional<std::string> registered_shortcut() const;
  void clear();

 private:
  mutable std::mutex m_mutex;
  std::vector<AppEvent> m_events;
  std::vector<std::string> m_requests;
  std::set<std::string, std::less<>> m_held_elsewhere;
  std::optional<std::string> m_registered;
  std::function<void(const AppEvent&)> m_hook;
};

}  // namespace tolvar::testing
