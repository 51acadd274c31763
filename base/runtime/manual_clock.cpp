#include "base/runtime/manual_clock.h"

#include <cassert>
#include <utility>
#include <vector>

namespace tolvar::base::runtime {

namespace {

// Far from zero, so that no code under test can mistake the clock's start for an unset instant.
constexpr MonoTime kMonotonicStart{std::chrono::hours(1)};

}  // namespace

ManualClock::ManualClock(UtcTime utc_start) : m_mono_now(kMonotonicStart), m_utc_now(utc_start) {}

ManualClock::~ManualClock() {
  std::lock_guard lock(m_mutex);
  assert(m_timers.empty() && "a ManualClock destroyed while a wait is blocked on it");
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  assert(step.count() >= 0 && "a monotonic clock does not go back");
  std::vector<std::stop_source> due;
  {
    std::lock_guard lock(m_mutex);
    m_mono_now += step;
    m_utc_now += step;
    for (const Timer& timer : m_timers)
      if (timer.deadline <= m_mono_now) due.push_back(timer.fire);
  }
  // Stopped outside the lock: stopping runs the waiting condition variable's wake-up, and the waiter
  // takes m_mutex (under its own lock) to unregister.
  for (std::stop_source& fire : due)
    fire.request_stop();
}

void ManualClock::set_utc(UtcTime time) {
  std::lock_guard lock(m_mutex);
  m_utc_now = time;
}

std::size_t ManualClock::waiters() const {
  std::lock_guard lock(m_mutex);
  return m_timers.size();
}

bool ManualClock::wait_for_waiters(std::size_t count, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(m_mutex);
  return m_waiters_changed.wait_for(lock, real_limit, [&] { return m_timers.size() >= count; });
}

bool ManualClock::wait_for_future_waiter(std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(m_mutex);
  return m_waiters_changed.wait_for(lock, real_limit, [&] {
    for (const Timer& timer : m_timers)
      if (timer.deadline > m_mono_now) return true;
    return false;
  });
}

MonoTime ManualClock::Monotonic::now() const {
  std::lock_guard lock(m_owner.m_mutex);
  return m_owner.m_mono_now;
}

UtcTime ManualClock::Utc::now() const {
  std::lock_guard lock(m_owner.m_mutex);
  return m_owner.m_utc_now;
}

std::expected<void, WaitError> ManualClock::Monotonic::wait_until(std::condition_variable_any& cv,
                                                                  std::unique_lock<std::mutex>& lock,
                                                                  std::stop_token token, MonoTime deadline,
                                                                  const std::function<bool()>& ready) {
  if (ready()) return {};
  if (token.stop_requested()) return std::unexpected(WaitError::Cancelled);

  // The wait sleeps on `cv` with a stop token of its own, `fire`, which both the caller's token and
  // advance() stop; the condition variable's stop handling then wakes it without a lost wake-up.
  std::stop_source fire;
  std::list<Timer>::iterator timer;
  {
    std::lock_guard clock_lock(m_owner.m_mutex);
    if (m_owner.m_mono_now >= deadline) return std::unexpected(WaitError::TimedOut);
    timer = m_owner.m_timers.insert(m_owner.m_timers.end(), Timer{deadline, fire});
  }
  m_owner.m_waiters_changed.notify_all();

  bool ok = false;
  {
    std::stop_callback forward(token, [fire]() mutable { fire.request_stop(); });
    ok = cv.wait(lock, fire.get_token(), ready);
  }
  {
    std::lock_guard clock_lock(m_owner.m_mutex);
    m_owner.m_timers.erase(timer);
  }
  m_owner.m_waiters_changed.notify_all();

  if (ok) return {};
  if (token.stop_requested()) return std::unexpected(WaitError::Cancelled);
  return std::unexpected(WaitError::TimedOut);
}

}  // namespace tolvar::base::runtime
