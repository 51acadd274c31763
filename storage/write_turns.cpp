#include "storage/write_turns.h"

#include <algorithm>

namespace tolvar::storage {

namespace {

using base::runtime::MonoTime;

/// The calling thread's AskedAt: the turns it is for, and its instant.
struct ThreadAsked {
  const WriteTurns* turns = nullptr;
  MonoTime asked{};
};
thread_local ThreadAsked t_asked;

}  // namespace

WriteTurns::WriteTurns(BusyWait& busy) : m_busy(busy) {
  // The writes waiting for their turns look whether their limits have passed each time the turn being had
  // pauses in its wait for another process's lock.
  m_busy.on_pause([this] {
    { const std::scoped_lock lock(m_mutex); }
    m_turn.notify_all();
  });
}

void WriteTurns::lock() {
  (void)take(GiveUp::Never);
}

bool WriteTurns::lock_unless_given_up() {
  return take(GiveUp::AtTheLimit);
}

bool WriteTurns::take(GiveUp give_up) {
  const MonoTime asked = this->asked();
  const MonoTime limit = m_busy.limit_from(asked);
  std::unique_lock lock(m_mutex);
  const std::uint64_t number = m_next++;
  m_waiting.push_back(number);
  const auto turn_come = [&] { return !m_held && m_waiting.front() == number; };
  // Behind a write that waits out another process's lock, one whose limit has passed would only fail at
  // its first wait once its turn came, which may be long after: it gives up now.
  const auto given_up = [&] {
    return give_up == GiveUp::AtTheLimit && m_busy.pausing() && m_busy.now() >= limit;
  };
  m_turn.wait(lock, [&] { return turn_come() || given_up(); });
  if (!turn_come()) {
    // Not the front one: the turns of the others stay as they were.
    m_waiting.erase(std::ranges::find(m_waiting, number));
    return false;
  }
  m_waiting.pop_front();
  m_held = true;
  lock.unlock();
  m_busy.count_from(asked);
  return true;
}

void WriteTurns::unlock() {
  m_busy.count_from(std::nullopt);
  {
    const std::scoped_lock lock(m_mutex);
    m_held = false;
  }
  // Every waiting write looks, as only the front one may go.
  m_turn.notify_all();
}

std::size_t WriteTurns::waiting() const {
  const std::scoped_lock lock(m_mutex);
  return m_waiting.size();
}

MonoTime WriteTurns::asked() const {
  const MonoTime now = m_busy.now();
  return t_asked.turns == this ? std::min(t_asked.asked, now) : now;
}

WriteTurns::AskedAt::AskedAt(const WriteTurns& turns, MonoTime asked)
    : m_outer_turns(t_asked.turns), m_outer_asked(t_asked.asked) {
  if (t_asked.turns == &turns) asked = std::min(asked, t_asked.asked);
  t_asked = ThreadAsked{.turns = &turns, .asked = asked};
}

WriteTurns::AskedAt::~AskedAt() {
  t_asked = ThreadAsked{.turns = m_outer_turns, .asked = m_outer_asked};
}

}  // namespace tolvar::storage
