#include "storage/write_turns.h"

namespace tolvar::storage {

void WriteTurns::lock() {
  const base::runtime::MonoTime asked = m_busy.now();
  std::unique_lock lock(m_mutex);
  const std::uint64_t ticket = m_next++;
  m_turn.wait(lock, [&] { return m_serving == ticket; });
  lock.unlock();
  m_busy.count_from(asked);
}

void WriteTurns::unlock() {
  m_busy.count_from(std::nullopt);
  {
    const std::scoped_lock lock(m_mutex);
    ++m_serving;
  }
  // Every waiting write looks, as only the one whose number comes up may go.
  m_turn.notify_all();
}

std::size_t WriteTurns::waiting() const {
  const std::scoped_lock lock(m_mutex);
  // The turn being had is not waited for.
  return m_next == m_serving ? 0 : static_cast<std::size_t>(m_next - m_serving - 1);
}

}  // namespace tolvar::storage
