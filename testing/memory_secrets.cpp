/*
 * Keeps secrets in an in-memory map and can simulate a locked or failing store. Reads and writes
 * check the simulated failures before touching the map, so a refused write changes nothing.
 */
#include "testing/memory_secrets.h"

namespace tolvar::testing {

void MemorySecrets::set_locked(bool locked) {
  std::lock_guard lock(m_mutex);
  m_locked = locked;
}

// The message stays in force for each later set() and remove() until std::nullopt clears it.
void MemorySecrets::fail_writes(std::optional<std::string> message) {
  std::lock_guard lock(m_mutex);
  m_write_failure = std::move(message);
}

void MemorySecrets::fail_reads(std::optional<std::string> message) {
  std::lock_guard lock(m_mutex);
  m_read_failure = std::move(message);
}

// Ignores the lock and the scripted read failure, so a test can inspect the contents even while
// get() is refused.
std::optional<std::string> MemorySecrets::stored(std::string_view name) const {
  std::lock_guard lock(m_mutex);
  auto found = m_values.find(name);
  if (found == m_values.end()) return std::nullopt;
  return std::string(found->second.view());
}

std::expected<std::optional<secrets::SecretString>, secrets::SecretStoreError> MemorySecrets::get(
    std::string_view name) {
  std::lock_guard lock(m_mutex);
  // Locked takes precedence when a read failure is set too.
  if (m_locked) return std::unexpected(secrets::SecretStoreError::locked());
  if (m_read_failure) return std::unexpected(secrets::SecretStoreError::backend(*m_read_failure));
  auto found = m_values.find(name);
  // An unknown name is a success holding an empty optional, not an error.
  if (found == m_values.end()) return std::optional<secrets::SecretString>();
  return std::optional<secrets::SecretString>(found->second);
}

// Takes no lock itself: set() and remove() call it with m_mutex already held.
std::expected<void, secrets::SecretStoreError> MemorySecrets::check_write() const {
  if (m_locked) return std::unexpected(secrets::SecretStoreError::locked());
  if (m_write_failure) return std::unexpected(secrets::SecretStoreError::backend(*m_write_failure));
  return {};
}

std::expected<void, secrets::SecretStoreError> MemorySecrets::set(std::string_view name,
                                                                  const secrets::SecretString& value) {
  std::lock_guard lock(m_mutex);
  if (auto checked = check_write(); !checked) return checked;
  m_values.insert_or_assign(std::string(name), value);
  return {};
}

std::expected<void, secrets::SecretStoreError> MemorySecrets::remove(std::string_view name) {
  std::lock_guard lock(m_mutex);
  if (auto checked = check_write(); !checked) return checked;
  // Removing an absent name succeeds.
  if (auto found = m_values.find(name); found != m_values.end()) m_values.erase(found);
  return {};
}

}  // namespace tolvar::testing
