#pragma once
// Injectable clocks. Code that reads the time or waits for a time holds a clock instead of calling
// std::chrono directly, so that tests can hand it a ManualClock (manual_clock.h) and never wait real
// seconds.
//
// - UtcClock: the wall clock, UTC, nanosecond precision; for time stamps. It may jump.
// - MonotonicClock: never goes back; for durations, deadlines and sleeps. Its wait_until is the one timed
//   wait every timed operation of the kit goes through, so that a manual clock can end them.
//
// The real clocks are process-wide singletons, safe to use from any thread.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <mutex>
#include <stop_token>

#include "base/runtime/wait_error.h"

namespace tolvar::base::runtime {

/// An instant of the UTC wall clock.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;
/// An instant of a monotonic clock. Its epoch is the clock's own: compare it only with instants of the
/// same clock.
using MonoTime = std::chrono::steady_clock::time_point;

class UtcClock {
 public:
  virtual ~UtcClock() = default;
  virtual UtcTime now() const = 0;
};

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual MonoTime now() const = 0;

  /// Waits on `cv` until `ready()` holds, this clock reaches `deadline` or `token` stops. `lock` must hold
  /// the mutex that guards what `ready` reads and what the code that notifies `cv` changes; it is released
  /// while waiting and held again on return. `ready` is checked first, so a wait that is ready at once
  /// succeeds whatever the token and the deadline say; otherwise a stopped token gives
  /// WaitError::Cancelled (also when the deadline has passed too) and a reached deadline
  /// WaitError::TimedOut.
  [[nodiscard]] virtual std::expected<void, WaitError> wait_until(std::condition_variable_any& cv,
                                                                  std::unique_lock<std::mutex>& lock,
                                                                  std::stop_token token, MonoTime deadline,
                                                                  const std::function<bool()>& ready) = 0;
};

/// The system's real-time clock (std::chrono::system_clock).
UtcClock& system_utc_clock();
/// The system's monotonic clock (std::chrono::steady_clock).
MonotonicClock& steady_monotonic_clock();

}  // namespace tolvar::base::runtime
