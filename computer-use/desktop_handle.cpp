#include "computer-use/desktop_handle.h"

#include <algorithm>

namespace tolvar::computer_use {

ActionLock::Guard::~Guard() {
  if (m_lock) m_lock->release();
}

std::optional<ActionLock::Guard> ActionLock::acquire(std::stop_token token) {
  std::unique_lock lock(m_mutex);
  if (token.stop_requested()) return std::nullopt;
  const std::uint64_t ticket = m_next_ticket++;
  m_queue.push_back(ticket);
  const bool granted = m_changed.wait(lock, token, [&] { return !m_held && m_queue.front() == ticket; });
  if (!granted) {
    m_queue.erase(std::find(m_queue.begin(), m_queue.end(), ticket));
    // The waiter behind this one may be first now.
    m_changed.notify_all();
    return std::nullopt;
  }
  m_queue.pop_front();
  m_held = true;
  return Guard(this);
}

std::size_t ActionLock::waiting() const {
  std::lock_guard lock(m_mutex);
  return m_queue.size();
}

void ActionLock::release() {
  {
    std::lock_guard lock(m_mutex);
    m_held = false;
  }
  // Every waiter checks whether it is first; a single wake-up could pick one that is not.
  m_changed.notify_all();
}

}  // namespace tolvar::computer_use
