#pragma once
// A clock for tests that moves only when the test says so.
//
// Its monotonic and UTC views are handed to the code under test in place of the real clocks; both move
// together with advance(). Sleeps and timed waits on the monotonic view block until the test advances the
// clock to their deadline (or their token stops), so a test of a 90 s back-off takes no real time:
//
//   ManualClock clock;
//   std::jthread retry([&] { (void)sleep_for(clock.monotonic(), 5s, token); ... });
//   ASSERT_TRUE(clock.wait_for_waiters(1));   // the retry is asleep on the clock
//   clock.advance(5s);                        // and wakes up
//
// Safe to use from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <stop_token>

#include "base/runtime/clock.h"

namespace tolvar::base::runtime {

class ManualClock {
 public:
  /// 2025-01-01T00:00:00Z.
  static constexpr UtcTime kDefaultUtcStart{std::chrono::sys_days{std::chrono::year{2025} / 1 / 1}};

  explicit ManualClock(UtcTime utc_start = kDefaultUtcStart);
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;
  /// No wait may still be blocked on the clock.
  ~ManualClock();

  /// The monotonic view; it starts at an arbitrary instant.
  MonotonicClock& monotonic() { return m_monotonic; }
  /// The UTC view; it starts at the instant given to the constructor.
  UtcClock& utc() { return m_utc; }

  /// Moves both views forward by `step` (not negative) and ends every timed wait whose deadline is now
  /// reached.
  void advance(std::chrono::nanoseconds step);
  /// Sets the UTC view alone, forwards or backwards, as a wall clock may jump; waits are not affected.
  void set_utc(UtcTime time);

  /// How many timed waits are blocked on the clock right now.
  std::size_t waiters() const;
  /// Blocks until at least `count` timed waits are blocked on the clock. Returns false when that has not
  /// happened within `real_limit` of real time, so a broken test fails instead of hanging.
  [[nodiscard]] bool wait_for_waiters(std::size_t count,
                                      std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;
  /// Blocks until a timed wait whose deadline lies beyond the monotonic view's present is blocked on the
  /// clock: after an advance, a sign that a woken watcher has looked at the time and waits again (rather
  /// than ended). Returns false when that has not happened within `real_limit` of real time.
  [[nodiscard]] bool wait_for_future_waiter(
      std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;

 private:
  class Monotonic final : public MonotonicClock {
   public:
    explicit Monotonic(ManualClock& owner) : m_owner(owner) {}
    MonoTime now() const override;
    std::expected<void, WaitError> wait_until(std::condition_variable_any& cv,
                                              std::unique_lock<std::mutex>& lock, std::stop_token token,
                                              MonoTime deadline, const std::function<bool()>& ready) override;

   private:
    ManualClock& m_owner;
  };

  class Utc final : public UtcClock {
   public:
    explicit Utc(ManualClock& owner) : m_owner(owner) {}
    UtcTime now() const override;

   private:
    ManualClock& m_owner;
  };

  // One blocked timed wait: its deadline, and the source that advance() stops to end it.
  struct Timer {
    MonoTime deadline;
    std::stop_source fire;
  };

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_waiters_changed;
  MonoTime m_mono_now;
  UtcTime m_utc_now;
  std::list<Timer> m_timers;
  Monotonic m_monotonic{*this};
  Utc m_utc{*this};
};

}  // namespace tolvar::base::runtime
