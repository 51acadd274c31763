/*
 * Keeps the pause reason in one versioned watch cell that the gate writes and its watchers read.
 * Each watcher carries the version it last saw, so a write made between two of its calls is
 * noticed by its next wait.
 */
#include "tools/pause_gate.h"

#include <utility>

namespace tolvar::tools {

namespace rt = base::runtime;

// Starting from the version at subscription makes only later writes count as changes.
PauseWatcher::PauseWatcher(rt::WatchReader<std::optional<std::string>> reader)
    : m_reader(std::move(reader)), m_seen(m_reader.get().version) {}

std::optional<std::string> PauseWatcher::read() {
  auto current = m_reader.get();
  m_seen = current.version;
  return std::move(current.value);
}

std::expected<std::optional<std::string>, rt::WaitError> PauseWatcher::wait_changed(std::stop_token token) {
  auto next = m_reader.wait_changed(m_seen, std::move(token));
  if (!next) return std::unexpected(next.error());
  m_seen = next->version;
  return std::move(next->value);
}

PauseGate::PauseGate() : m_cell(rt::make_watch<std::optional<std::string>>(std::nullopt)) {}

std::optional<std::string> PauseGate::pause_reason() const {
  return m_cell.get().value;
}

std::optional<std::string> PauseGate::replace_pause_reason(std::optional<std::string> reason) {
  return m_cell.replace(std::move(reason));
}

bool PauseGate::pause_if_running(std::string reason) {
  return m_cell.modify([&](std::optional<std::string>& current) {
    // Returning false reports that nothing was stored, so no waiter wakes.
    if (current) return false;
    current = std::move(reason);
    return true;
  });
}

PauseWatcher PauseGate::subscribe() const {
  return PauseWatcher(m_cell.reader());
}

PauseGate new_pause_gate() {
  return PauseGate();
}

}  // namespace tolvar::tools
