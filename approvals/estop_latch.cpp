#include "approvals/estop_latch.h"

namespace tolvar::approvals {

void EStopLatch::latch_estop() {
  std::stop_source current;
  {
    std::lock_guard lock(m_mutex);
    m_latched.exchange(true);
    current = m_stop;
  }
  // Stopped outside the lock: the stop runs every callback registered on the token (the runs' linked
  // tokens and whatever their waits hook onto it), and one of them may well ask for the current token.
  current.request_stop();
}

bool EStopLatch::reset_estop_latch() {
  std::lock_guard lock(m_mutex);
  m_stop = std::stop_source();  // the old token stays stopped for whoever still holds it
  return m_latched.exchange(false);
}

std::stop_token EStopLatch::current_run_token() const {
  std::lock_guard lock(m_mutex);
  return m_stop.get_token();
}

std::shared_ptr<EStopLatch> new_estop_latch() {
  return std::make_shared<EStopLatch>();
}

}  // namespace tolvar::approvals
