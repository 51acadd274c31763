#include "base/runtime/idle_timer.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/log.h"

namespace tolvar::base::runtime {

/// The one thread that watches every timer on the system's monotonic clock. It sleeps until the
/// earliest moment one of them must be looked at, or until a timer is added (whose first stretch may
/// end earlier). touch() needs no wakeup: it only moves a deadline later, or, ending a suspension, to
/// no later than the next look (see IdleTimer::check).
class SharedIdleWatcher {
 public:
  /// The watcher, started on first use; null when its thread could not be started.
  static SharedIdleWatcher* instance() {
    // Never destroyed: timers may come and go on other threads while the process exits.
    static SharedIdleWatcher* const watcher = start();
    return watcher;
  }

  void add(IdleTimer* timer) {
    std::lock_guard lock(m_mutex);
    m_timers.push_back(timer);
    m_changed = true;
    m_cv.notify_one();
  }

  /// Once this returns the watcher no longer looks at `timer`, which may then go.
  void remove(IdleTimer* timer) {
    std::lock_guard lock(m_mutex);
    std::erase(m_timers, timer);
  }

 private:
  static SharedIdleWatcher* start() {
    auto* watcher = new SharedIdleWatcher();
    try {
      std::thread(&SharedIdleWatcher::watch, watcher).detach();
    } catch (const std::system_error& error) {
      logger("runtime")->error("idle timers not watched: {}", error.what());
      delete watcher;
      return nullptr;
    }
    return watcher;
  }

  void watch() {
    std::unique_lock lock(m_mutex);
    std::vector<std::stop_source> expired;
    for (;;) {
      const MonoTime now = std::chrono::steady_clock::now();
      // At most an hour between looks, so that no wait is computed near the end of time.
      MonoTime next = now + std::chrono::hours(1);
      std::erase_if(m_timers, [&](IdleTimer* timer) {
        std::optional<MonoTime> look = timer->check(now);
        if (!look) {
          expired.push_back(timer->m_expired);
          return true;
        }
        next = std::min(next, *look);
        return false;
      });
      if (!expired.empty()) {
        // Stop callbacks run outside the lock: they may wake waits that then destroy their timers.
        lock.unlock();
        for (std::stop_source& source : expired)
          source.request_stop();
        expired.clear();
        lock.lock();
        continue;
      }
      m_changed = false;
      m_cv.wait_until(lock, next, [this] { return m_changed; });
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<IdleTimer*> m_timers;
  bool m_changed = false;
};

IdleTimer::IdleTimer(MonotonicClock& clock, std::chrono::nanoseconds limit)
    : m_clock(clock), m_limit(limit), m_deadline(deadline_from(clock.now()).time_since_epoch().count()) {
  if (&clock == &steady_monotonic_clock()) {
    if (SharedIdleWatcher* watcher = SharedIdleWatcher::instance()) {
      watcher->add(this);
      m_shared = true;
    }
    return;
  }
  try {
    m_thread = std::jthread([this](std::stop_token stop) { watch(std::move(stop)); });
  } catch (const std::system_error& error) {
    logger("runtime")->error("idle timer not started: {}", error.what());
  }
}

IdleTimer::~IdleTimer() {
  if (m_shared) SharedIdleWatcher::instance()->remove(this);
}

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

std::optional<MonoTime> IdleTimer::check(MonoTime now) {
  const MonoTime::rep latest = m_deadline.load();
  if (latest == kSuspended) return deadline_from(now);
  const MonoTime deadline{MonoTime::duration(latest)};
  if (now < deadline) return deadline;
  return std::nullopt;
}

void IdleTimer::watch(std::stop_token stop) {
  // Nobody notifies this condition variable. touch() moves the deadline only later, and a wait that
  // ends at an old deadline simply waits again for the new one.
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // A timer suspended before this thread got going must not wait for the suspended mark itself, which
  // no clock ever reaches: check() makes it wait a stretch at a time like any suspended timer.
  std::optional<MonoTime> deadline = check(m_clock.now());
  while (deadline) {
    auto waited = m_clock.wait_until(cv, lock, stop, *deadline, [] { return false; });
    if (!waited && waited.error() == WaitError::Cancelled) return;
    // The time first: a suspension seen afterwards was still on at that time, so the renewed wait
    // ends no later than a stretch after the touch that ends it.
    deadline = check(m_clock.now());
  }
  m_expired.request_stop();
}

}  // namespace tolvar::base::runtime
