/*
 * Builds a stoppable wait on the ticket lock, with a guard that gives the turn back.
 */
#include "computer-use/desktop_handle.h"

namespace tolvar::computer_use {

ActionLock::Guard::~Guard() {
  // A moved-from guard holds null, so each turn is unlocked just once.
  if (m_lock) m_lock->m_turns.unlock();
}

std::optional<ActionLock::Guard> ActionLock::acquire(std::stop_token token) {
  if (token.stop_requested()) return std::nullopt;
  // A stop wakes the wait, which then gives up.
  const std::stop_callback wake(token, [this] { m_turns.wake_waiting(); });
  if (!m_turns.lock_unless([&] { return token.stop_requested(); })) return std::nullopt;
  return Guard(this);
}

std::size_t ActionLock::waiting() const {
  return m_turns.waiting();
}

}  // namespace tolvar::computer_use
