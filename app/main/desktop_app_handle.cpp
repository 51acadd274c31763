/*
 * Routes the core's requests to the desktop: events to the hub, window calls to the windows,
 * shortcuts to the key grab if there is one.
 */
#include "app/main/desktop_app_handle.h"

#include <fmt/format.h>

namespace tolvar::app::program {

namespace {

constexpr std::string_view kNoKeyGrab = "global shortcuts are unavailable on this display";
constexpr std::string_view kEnded = "the application is ending";

}  // namespace

void DesktopAppHandle::emit(std::string_view event, std::string payload) {
  m_events->emit(event, payload);
}

void DesktopAppHandle::show_window(std::string_view label) {
  m_windows.show(label);
}

void DesktopAppHandle::hide_window(std::string_view label) {
  m_windows.hide(label);
}

void DesktopAppHandle::unregister_all_shortcuts() {
  // With no key grab or after close_shortcuts() this returns without calling the service.
  if (m_hotkey != nullptr && m_shortcuts_open) m_hotkey->unregister_all();
}

std::expected<void, std::string> DesktopAppHandle::register_shortcut(const Shortcut& shortcut) {
  // Checked first, so a missing grab is reported with its cause in parentheses even once shortcuts
  // are closed.
  if (m_hotkey == nullptr) return std::unexpected(fmt::format("{} ({})", kNoKeyGrab, m_no_key_grab));
  if (!m_shortcuts_open) return std::unexpected(std::string(kEnded));
  return m_hotkey->register_shortcut(shortcut);
}

void DesktopAppHandle::exit(int code) {
  m_request_exit(code);
}

}  // namespace tolvar::app::program
