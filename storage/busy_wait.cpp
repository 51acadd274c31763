#include "storage/busy_wait.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/runtime/sleep.h"
#include "storage/sqlite_connection.h"

namespace tolvar::storage {

namespace {

using base::runtime::MonoTime;

// The pauses between tries, as SQLite's own busy timeout makes them: short at first, so that a lock let
// go soon costs little, then a try every tenth of a second.
constexpr std::array<std::chrono::milliseconds, 12> kPauses = {
    std::chrono::milliseconds(1),  std::chrono::milliseconds(2),  std::chrono::milliseconds(5),
    std::chrono::milliseconds(10), std::chrono::milliseconds(15), std::chrono::milliseconds(20),
    std::chrono::milliseconds(25), std::chrono::milliseconds(25), std::chrono::milliseconds(25),
    std::chrono::milliseconds(50), std::chrono::milliseconds(50), std::chrono::milliseconds(100)};

constexpr std::int64_t kNoEnd = std::numeric_limits<std::int64_t>::max();

MonoTime time_of(std::int64_t ticks) {
  return MonoTime(MonoTime::duration(ticks));
}

}  // namespace

BusyWait::BusyWait(base::runtime::MonotonicClock& clock, std::chrono::milliseconds limit)
    : m_clock(clock), m_limit(limit), m_end(kNoEnd) {}

void BusyWait::install(Connection& connection) {
  connection.set_busy_handler(&BusyWait::on_busy, this);
}

void BusyWait::end_within(std::chrono::milliseconds within) {
  const std::int64_t end =
      std::chrono::duration_cast<MonoTime::duration>((m_clock.now() + within).time_since_epoch()).count();
  std::int64_t current = m_end.load();
  while (end < current && !m_end.compare_exchange_weak(current, end)) {
  }
}

std::optional<MonoTime> BusyWait::end() const {
  const std::int64_t end = m_end.load();
  if (end == kNoEnd) return std::nullopt;
  return time_of(end);
}

bool BusyWait::ended() const {
  const std::optional<MonoTime> at = end();
  return at && m_clock.now() >= *at;
}

MonoTime BusyWait::limit_from(MonoTime asked) const {
  const MonoTime limit = asked + m_limit;
  const std::int64_t end = m_end.load();
  return end == kNoEnd ? limit : std::min(limit, time_of(end));
}

int BusyWait::on_busy(void* self, int count) {
  return static_cast<BusyWait*>(self)->wait_once(count) ? 1 : 0;
}

bool BusyWait::wait_once(int count) {
  if (!m_waiting) return false;
  const MonoTime now = m_clock.now();
  // SQLite counts the tries of one statement from 0.
  if (count == 0) m_since = m_asked.value_or(now);
  const MonoTime deadline = limit_from(m_since);
  if (now >= deadline) return false;
  const auto pause = kPauses[std::min<std::size_t>(static_cast<std::size_t>(count), kPauses.size() - 1)];
  m_pausing = true;
  if (m_on_pause) m_on_pause();
  // Nothing stops the pause but its end: the end's deadline is looked at before the next one.
  (void)base::runtime::sleep_until(m_clock, std::min(now + pause, deadline), {});
  m_pausing = false;
  return true;
}

}  // namespace tolvar::storage
