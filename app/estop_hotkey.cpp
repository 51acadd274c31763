#include "app/estop_hotkey.h"

#include <mutex>

#include <fmt/format.h>

namespace tolvar::app {

std::expected<void, std::string> register_estop_shortcut(AppState& state, std::string_view text) {
  AppHandle& app = state.app();
  app.unregister_all_shortcuts();
  auto shortcut = parse_shortcut(text);
  if (!shortcut) return std::unexpected(std::move(shortcut.error()));
  auto registered = app.register_shortcut(*shortcut);
  {
    std::lock_guard lock(state.registered_hotkey.mutex);
    state.registered_hotkey.value = registered ? std::optional<std::string>(text) : std::nullopt;
  }
  if (!registered) return std::unexpected(fmt::format("could not register {}: {}", text, registered.error()));
  return {};
}

}  // namespace tolvar::app
