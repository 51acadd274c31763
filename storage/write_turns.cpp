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
  m_busy.on_pause([this] { m_turns.wake_waiting(); });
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
  // Behind a write that waits out another process's lock, one whose limit has passed would only fail at
  // its first wait once its turn came, which may be long after: it gives up now.
  const bool taken = m_turns.lock_unless(
      [&] { return give_up == GiveUp::AtTheLimit && m_busy.pausing() && m_busy.now() >= limit; });
  if (!taken) return false;
  m_busy.count_from(asked);
  return true;
}

void WriteTurns::unlock() {
  m_busy.count_from(std::nullopt);
  m_turns.unlock();
}

std::size_t WriteTurns::waiting() const {
  return m_turns.waiting();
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
