#include "app/estop_hotkey.h"

#include <mutex>

#include <fmt/format.h>

#include "base/text/white_space.h"

namespace tolvar::app {

std::expected<void, std::string> parse_shortcut(AppHandle& app, std::string_view text) {
  if (auto checked = app.check_shortcut(base::text::trim_white_space(text)); !checked)
    return std::unexpected(fmt::format("invalid shortcut `{}`: {}", text, checked.error()));
  return {};
}

std::expected<void, std::string> register_estop_shortcut(AppState& state, std::string_view text) {
  AppHandle& app = state.app();
  app.unregister_all_shortcuts();
  if (auto parsed = parse_shortcut(app, text); !parsed) return parsed;
  auto registered = app.register_shortcut(base::text::trim_white_space(text));
  {
    std::lock_guard lock(state.registered_hotkey.mutex);
    state.registered_hotkey.value = registered ? std::optional<std::string>(text) : std::nullopt;
  }
  if (!registered) return std::unexpected(fmt::format("could not register {}: {}", text, registered.error()));
  return {};
}

}  // namespace tolvar::app
