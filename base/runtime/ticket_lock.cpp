#include "base/runtime/ticket_lock.h"

#include <algorithm>

namespace tolvar::base::runtime {

void TicketLock::unlock() {
  {
    const std::scoped_lock lock(m_mutex);
    m_held = false;
  }
  // Every waiting thread looks, as only the front one may go.
  m_changed.notify_all();
}

void TicketLock::wake_waiting() {
  // Taken for a moment, so that a thread between asking its give_up and sleeping hears the wake-up.
  { const std::scoped_lock lock(m_mutex); }
  m_changed.notify_all();
}

std::size_t TicketLock::waiting() const {
  const std::scoped_lock lock(m_mutex);
  return m_waiting.size();
}

void TicketLock::leave(std::uint64_t ticket) {
  // Nobody else's turn comes by this: a thread whose turn had come would have taken the lock, so the one
  // leaving was not at the front or the lock was held, and an unlock wakes the next one.
  m_waiting.erase(std::ranges::find(m_waiting, ticket));
}

}  // namespace tolvar::base::runtime
