/*
 * Puts the standard system and steady clocks behind the kit's clock interfaces, each as a single
 * shared instance. The timed wait leaves the blocking to the condition variable and only works out
 * afterwards why it ended.
 */
#include "base/runtime/clock.h"

namespace tolvar::base::runtime {

namespace {

class SystemUtcClock final : public UtcClock {
 public:
  UtcTime now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
};

class SteadyClock final : public MonotonicClock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }

  std::expected<void, WaitError> wait_until(std::condition_variable_any& cv,
                                            std::unique_lock<std::mutex>& lock, std::stop_token token,
                                            MonoTime deadline, const std::function<bool()>& ready) override {
    if (cv.wait_until(lock, token, deadline, ready)) return {};
    // A false result means `ready` still fails, through a stop or the deadline; asking the token
    // first lets Cancelled win when both apply.
    if (token.stop_requested()) return std::unexpected(WaitError::Cancelled);
    return std::unexpected(WaitError::TimedOut);
  }
};

}  // namespace

UtcClock& system_utc_clock() {
  static SystemUtcClock clock;
  return clock;
}

MonotonicClock& steady_monotonic_clock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace tolvar::base::runtime
