#include "app/main/bridge_app_handle.h"

#include <algorithm>

#include "computer-use/keys.h"

namespace tolvar::app::program {

void BridgeAppHandle::emit(std::string_view event, std::string payload) {
  m_events->emit(event, payload);
}

std::expected<void, std::string> BridgeAppHandle::check_shortcut(std::string_view shortcut) {
  auto combo = computer_use::parse_key_combo(shortcut);
  if (!combo) return std::unexpected(combo.error());
  if (combo->back().is_modifier()) return std::unexpected("the last key must not be a modifier");
  const bool modifiers_first = std::ranges::all_of(
      combo->begin(), combo->end() - 1, [](const computer_use::Key& key) { return key.is_modifier(); });
  if (!modifiers_first) return std::unexpected("only modifiers may come before the key");
  return {};
}

std::expected<void, std::string> BridgeAppHandle::register_shortcut(std::string_view) {
  return std::unexpected(std::string(kNoHotkeyService));
}

void BridgeAppHandle::exit(int code) {
  m_request_exit(code);
}

}  // namespace tolvar::app::program
