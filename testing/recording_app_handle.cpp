/*
 * Stands in for the application by writing calls down instead of acting on them: events go into
 * one list, window, hotkey and exit requests into another. One mutex guards all the state, and the
 * getters return copies, so a test can look while other threads still emit.
 */
#include "testing/recording_app_handle.h"

#include <utility>

#include <fmt/format.h>

namespace tolvar::testing {

void RecordingAppHandle::emit(std::string_view event, std::string payload) {
  AppEvent recorded{std::string(event), std::move(payload)};
  std::function<void(const AppEvent&)> hook;
  {
    // The hook is copied under the lock and called after its release. The mutex is not recursive,
    // so a hook that calls events() or emit() would otherwise deadlock. It gets the local event,
    // because another thread may grow or clear the list meanwhile.
    std::lock_guard lock(m_mutex);
    m_events.push_back(recorded);
    hook = m_hook;
  }
  if (hook) hook(recorded);
}

void RecordingAppHandle::show_window(std::string_view label) {
  std::lock_guard lock(m_mutex);
  m_requests.push_back(fmt::format("show {}", label));
}

void RecordingAppHandle::hide_window(std::string_view label) {
  std::lock_guard lock(m_mutex);
  m_requests.push_back(fmt::format("hide {}", label));
}

void RecordingAppHandle::unregister_all_shortcuts() {
  std::lock_guard lock(m_mutex);
  m_requests.push_back("unregister all");
  m_registered.reset();
}

std::expected<void, std::string> RecordingAppHandle::register_shortcut(const app::Shortcut& shortcut) {
  const std::string text = app::shortcut_text(shortcut);
  std::lock_guard lock(m_mutex);
  // Logged before the check, so refused registrations show up in requests() too.
  m_requests.push_back(fmt::format("register {}", text));
  if (m_held_elsewhere.contains(text)) return std::unexpected("held by another program");
  // There is a single slot: a success replaces the earlier shortcut, while a refusal leaves it in
  // place.
  m_registered = text;
  return {};
}

void RecordingAppHandle::exit(int code) {
  std::lock_guard lock(m_mutex);
  m_requests.push_back(fmt::format("exit {}", code));
}

// Affects later registrations; a shortcut already registered stays so.
void RecordingAppHandle::hold_elsewhere(std::string shortcut) {
  std::lock_guard lock(m_mutex);
  m_held_elsewhere.insert(std::move(shortcut));
}

void RecordingAppHandle::on_event(std::function<void(const AppEvent&)> hook) {
  std::lock_guard lock(m_mutex);
  m_hook = std::move(hook);
}

std::vector<AppEvent> RecordingAppHandle::events() const {
  std::lock_guard lock(m_mutex);
  return m_events;
}

std::vector<std::string> RecordingAppHandle::payloads(std::string_view name) const {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> found;
  for (const AppEvent& event : m_events)
    if (event.name == name) found.push_back(event.payload);
  return found;
}

std::vector<std::string> RecordingAppHandle::requests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

std::optional<std::string> RecordingAppHandle::registered_shortcut() const {
  std::lock_guard lock(m_mutex);
  return m_registered;
}

// Empties the two lists but keeps the hook, the registered shortcut and those held elsewhere.
void RecordingAppHandle::clear() {
  std::lock_guard lock(m_mutex);
  m_events.clear();
  m_requests.clear();
}

}  // namespace tolvar::testing
