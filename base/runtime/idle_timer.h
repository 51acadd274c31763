#pragma once
// IdleTimer: a stop source that stops once a stretch of `limit` passes on an injectable clock without
// any sign of progress. It bounds waits on a peer that may stall for ever while a slow but living peer
// may take as long as it likes:
//
//   IdleTimer idle(clock, std::chrono::minutes(10));
//   LinkedStopSource stop(run_token, idle.token());
//   while (auto chunk = read(stop.token())) { if (useful(*chunk)) idle.touch(); ... }
//   if (idle.expired()) ...   // the peer went quiet
//
// Timers on the system's monotonic clock are watched by one thread that they all share, started with
// the first of them and kept for the rest of the process, so a timer costs no thread of its own: a
// stream or a request with an idle limit starts none. A timer on any other clock (a ManualClock in
// tests, which may go away before the process ends) has a thread of its own that waits on that clock.
// Destroying a timer ends its watch; the token stays valid and simply stops changing.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <optional>

#include "base/runtime/clock.h"

namespace tolvar::base::runtime {

class SharedIdleWatcher;

class IdleTimer {
 public:
  /// Starts the first stretch now. When no watching thread can be started the failure is logged and
  /// the timer never expires.
  IdleTimer(MonotonicClock& clock, std::chrono::nanoseconds limit);
  ~IdleTimer();
  IdleTimer(const IdleTimer&) = delete;
  IdleTimer& operator=(const IdleTimer&) = delete;

  /// Progress: the stretch starts anew from now. Cheap; safe from any thread. No effect once expired.
  void touch();
  /// Holds the timer until the next touch(), for waits on one's own side (a slow reader of what the
  /// peer sent is no idleness of the peer). No effect once expired.
  void suspend();
  /// Stops once a whole stretch passed without touch().
  std::stop_token token() const noexcept { return m_expired.get_token(); }
  bool expired() const noexcept { return m_expired.stop_requested(); }
  std::chrono::nanoseconds limit() const noexcept { return m_limit; }

 private:
  friend class SharedIdleWatcher;

  void watch(std::stop_token stop);
  /// Looks at the timer at `now`: expires it when a whole stretch has passed (answering nullopt), else
  /// answers when to look again. A suspended timer is looked at again a stretch later, so the look
  /// never comes later than a stretch after the touch that ends the suspension.
  std::optional<MonoTime> check(MonoTime now);
  MonoTime deadline_from(MonoTime now) const;

  MonotonicClock& m_clock;
  const std::chrono::nanoseconds m_limit;
  // The end of the current stretch, as a count of the clock's ticks; kSuspended while suspended.
  static constexpr MonoTime::rep kSuspended = MonoTime::duration::max().count();
  std::atomic<MonoTime::rep> m_deadline;
  std::stop_source m_expired;
  // Whether the shared watcher watches this timer (else m_thread does, when it could be started).
  bool m_shared = false;
  // Declared last: the thread is joined before the members it reads go.
  std::jthread m_thread;
};

}  // namespace tolvar::base::runtime
