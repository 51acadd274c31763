/*
 * Passes events to the hub and exit codes to the callback, and answers every shortcut request with
 * the same fixed error.
 */
#include "app/main/bridge_app_handle.h"

namespace tolvar::app::program {

void BridgeAppHandle::emit(std::string_view event, std::string payload) {
  m_events->emit(event, payload);
}

std::expected<void, std::string> BridgeAppHandle::register_shortcut(const Shortcut&) {
  return std::unexpected(std::string(kNoHotkeyService));
}

void BridgeAppHandle::exit(int code) {
  m_request_exit(code);
}

}  // namespace tolvar::app::program
