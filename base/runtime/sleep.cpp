#include "base/runtime/sleep.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace tolvar::base::runtime {

std::expected<void, WaitError> sleep_until(MonotonicClock& clock, MonoTime deadline, std::stop_token token) {
  // A private condition variable that nobody notifies: only the deadline or the token end the wait.
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  auto woke = clock.wait_until(cv, lock, std::move(token), deadline, [] { return false; });
  if (!woke && woke.error() == WaitError::Cancelled) return std::unexpected(WaitError::Cancelled);
  return {};
}

std::expected<void, WaitError> sleep_for(MonotonicClock& clock, std::chrono::nanoseconds duration,
                                         std::stop_token token) {
  MonoTime now = clock.now();
  // Saturate instead of overflowing for "sleep for ever" durations.
  MonoTime deadline = duration > MonoTime::max() - now ? MonoTime::max() : now + duration;
  return sleep_until(clock, deadline, std::move(token));
}

}  // namespace tolvar::base::runtime
