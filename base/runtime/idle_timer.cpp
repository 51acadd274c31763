#include "base/runtime/idle_timer.h"

#include <system_error>

#include "base/log.h"

namespace tolvar::base::runtime {

IdleTimer::IdleTimer(MonotonicClock& clock, std::chrono::nanoseconds limit)
    : m_clock(clock), m_limit(limit), m_deadline(deadline_from(clock.now()).time_since_epoch().count()) {
  try {
    m_thread = std::jthread([this](std::stop_token stop) { watch(std::move(stop)); });
  } catch (const std::system_error& error) {
    logger("runtime")->error("idle timer not started: {}", error.what());
  }
}

IdleTimer::~IdleTimer() = default;

void IdleTimer::touch() {
  m_deadline.store(deadline_from(m_clock.now()).time_since_epoch().count());
}

void IdleTimer::suspend() {
  m_deadline.store(kSuspended);
}

MonoTime IdleTimer::deadline_from(MonoTime now) const {
  // Saturates (short of the suspended mark), so that a limit of "for ever" cannot wrap into the past.
  const MonoTime last{MonoTime::duration(kSuspended - 1)};
  if (m_limit >= last - now) return last;
  return now + std::chrono::duration_cast<MonoTime::duration>(m_limit);
}

void IdleTimer::watch(std::stop_token stop) {
  // Nobody notifies this condition variable. touch() moves the deadline only later, and a wait that
  // ends at an old deadline simply waits again for the new one. While suspended the wait is renewed a
  // stretch at a time, so it never lasts past the deadline that the touch ending the suspension sets.
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // A timer suspended before this thread got going must not wait for the suspended mark itself, which
  // no clock ever reaches: it waits a stretch at a time like any suspended timer below.
  const MonoTime::rep first = m_deadline.load();
  MonoTime deadline =
      first == kSuspended ? deadline_from(m_clock.now()) : MonoTime(MonoTime::duration(first));
  for (;;) {
    auto waited = m_clock.wait_until(cv, lock, stop, deadline, [] { return false; });
    if (!waited && waited.error() == WaitError::Cancelled) return;
    // The time first: a suspension seen afterwards was still on at that time, so the renewed wait
    // ends no later than a stretch after the touch that ends it.
    const MonoTime now = m_clock.now();
    const MonoTime::rep latest = m_deadline.load();
    if (latest == kSuspended) {
      deadline = deadline_from(now);
      continue;
    }
    deadline = MonoTime(MonoTime::duration(latest));
    if (now < deadline) continue;
    m_expired.request_stop();
    return;
  }
}

}  // namespace tolvar::base::runtime
