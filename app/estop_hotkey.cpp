/*
 * Turns a shortcut text into the application's registered shortcut and keeps the outcome under the
 * status lock, where registered() and status() read it.
 */
#include "app/estop_hotkey.h"

#include <fmt/format.h>

#include "app/shortcut/shortcut.h"

namespace tolvar::app {

std::expected<void, std::string> EStopHotkey::register_text(std::string_view text) {
  m_app.unregister_all_shortcuts();
  auto shortcut = parse_shortcut(text);
  if (!shortcut) {
    // The earlier shortcut is gone already: none is registered now.
    m_status.with_lock([&](Status& status) {
      status.registered.reset();
      status.error = shortcut.error();
    });
    // Moved only now that the status holds its own copy of the text.
    return std::unexpected(std::move(shortcut.error()));
  }
  auto registered = m_app.register_shortcut(*shortcut);
  m_status.with_lock([&](Status& status) {
    // Both fields change under one lock, so a reader finds exactly one of them set: the text as
    // given, or the failure.
    status.registered = registered ? std::optional<std::string>(text) : std::nullopt;
    status.error = registered ? std::nullopt : std::optional<std::string>(registered.error());
  });
  if (!registered) return std::unexpected(fmt::format("could not register {}: {}", text, registered.error()));
  return {};
}

}  // namespace tolvar::app
