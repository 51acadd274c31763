#include "testing/recording_app_handle.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace tolvar::testing {

namespace {

constexpr std::array<std::string_view, 4> kModifiers = {"Ctrl", "Alt", "Shift", "Super"};

bool is_modifier(std::string_view part) {
  return std::ranges::find(kModifiers, part) != kModifiers.end();
}

}  // namespace

void RecordingAppHandle::emit(std::string_view event, std::string payload) {
  AppEvent recorded{std::string(event), std::move(payload)};
  std::function<void(const AppEvent&)> hook;
  {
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

std::expected<void, std::string> RecordingAppHandle::check_shortcut(std::string_view shortcut) {
  if (shortcut.empty()) return std::unexpected("no key given");
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = shortcut.find('+', start);
    const std::string_view part =
        shortcut.substr(start, plus == std::string_view::npos ? plus : plus - start);
    const bool last = plus == std::string_view::npos;
    if (part.empty()) return std::unexpected("empty part");
    if (last) {
      if (is_modifier(part)) return std::unexpected("a modifier cannot be the key");
      return {};
    }
    if (!is_modifier(part)) return std::unexpected(fmt::format("unknown modifier {}", part));
    start = plus + 1;
  }
}

void RecordingAppHandle::unregister_all_shortcuts() {
  std::lock_guard lock(m_mutex);
  m_requests.push_back("unregister all");
  m_registered.reset();
}

std::expected<void, std::string> RecordingAppHandle::register_shortcut(std::string_view shortcut) {
  std::lock_guard lock(m_mutex);
  m_requests.push_back(fmt::format("register {}", shortcut));
  if (m_held_elsewhere.contains(shortcut)) return std::unexpected("held by another program");
  m_registered = std::string(shortcut);
  return {};
}

void RecordingAppHandle::exit(int code) {
  std::lock_guard lock(m_mutex);
  m_requests.push_back(fmt::format("exit {}", code));
}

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

void RecordingAppHandle::clear() {
  std::lock_guard lock(m_mutex);
  m_events.clear();
  m_requests.clear();
}

}  // namespace tolvar::testing
