#include "app/host/admission/connection_table.h"

#include <algorithm>
#include <cassert>

namespace tolvar::app::host {

ConnectionTable::ConnectionTable(std::size_t capacity, std::chrono::milliseconds idle_limit,
                                 std::chrono::milliseconds grace)
    : m_capacity(capacity), m_idle_limit(idle_limit), m_grace(grace) {
  assert(capacity > 0 && "a bridge without connections serves nobody");
}

ConnectionId ConnectionTable::add(Instant now) {
  const ConnectionId id = ++m_last;
  m_entries.emplace(id, Entry{.idle_since = now});
  return id;
}

void ConnectionTable::remove(ConnectionId id) {
  m_entries.erase(id);
}

void ConnectionTable::set_busy(ConnectionId id) {
  if (auto found = m_entries.find(id); found != m_entries.end()) found->second.idle_since.reset();
}

void ConnectionTable::set_idle(ConnectionId id, Instant now) {
  if (auto found = m_entries.find(id); found != m_entries.end()) found->second.idle_since = now;
}

void ConnectionTable::queued(ConnectionId id, std::size_t bytes, Instant now) {
  auto found = m_entries.find(id);
  if (found == m_entries.end()) return;
  Entry& entry = found->second;
  if (bytes < entry.queued && entry.idle_since) entry.idle_since = now;
  entry.queued = bytes;
}

void ConnectionTable::set_capacity(std::size_t capacity) {
  assert(capacity > 0 && "a bridge without connections serves nobody");
  m_capacity = capacity;
}

bool ConnectionTable::full() const {
  return m_entries.size() >= m_capacity;
}

std::vector<ConnectionId> ConnectionTable::expired(Instant now) const {
  std::vector<std::pair<Instant, ConnectionId>> found;
  for (const auto& [id, entry] : m_entries) {
    if (entry.idle_since && now - *entry.idle_since >= m_idle_limit)
      found.emplace_back(*entry.idle_since, id);
  }
  std::sort(found.begin(), found.end());
  std::vector<ConnectionId> ids;
  ids.reserve(found.size());
  for (const auto& [since, id] : found)
    ids.push_back(id);
  return ids;
}

std::size_t ConnectionTable::size() const {
  return m_entries.size();
}

std::optional<ConnectionId> ConnectionTable::longest_idle(Instant now) const {
  std::optional<ConnectionId> oldest;
  Instant oldest_since{};
  for (const auto& [id, entry] : m_entries) {
    if (!entry.idle_since || now - *entry.idle_since < m_grace) continue;
    // Ids grow with time, so among equal instants the first one seen is the older connection.
    if (!oldest || *entry.idle_since < oldest_since) {
      oldest = id;
      oldest_since = *entry.idle_since;
    }
  }
  return oldest;
}

}  // namespace tolvar::app::host
