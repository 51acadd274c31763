#include "base/runtime/idle_timer.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime/manual_clock.h"

namespace {

namespace rt = tolvar::base::runtime;
using namespace std::chrono_literals;

// Waits (in real time, generously) until `token` stops; false when it did not.
bool stops(std::stop_token token) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  return cv.wait_for(lock, token, 10s, [] { return false; }) || token.stop_requested();
}

// The timer expires exactly when a whole stretch passed without progress: the manual clock ends no wait
// before its deadline, so "not yet" is as certain as "now".
TEST(IdleTimer, ExpiresAfterAWholeStretchWithoutProgress) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds touched_after;  // negative: never touched
    std::chrono::nanoseconds quiet_for;      // after the touch (or the start)
    bool expired;
  };
  const Case cases[] = {
      {"untouched, one tick short", -1ns, 10min - 1ns, false},
      {"untouched, the whole stretch", -1ns, 10min, true},
      {"touched late, then a stretch less a tick", 9min, 10min - 1ns, false},
      {"touched late, then the whole stretch", 9min, 10min, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::ManualClock clock;
    bool expired = false;
    {
      rt::IdleTimer idle(clock.monotonic(), 10min);
      ASSERT_TRUE(clock.wait_for_waiters(1));
      if (c.touched_after >= 0ns) {
        clock.advance(c.touched_after);
        idle.touch();
      }
      clock.advance(c.quiet_for);
      if (c.expired) {
        EXPECT_TRUE(stops(idle.token()));
      } else {
        // The watching thread, woken at an old deadline or not woken at all, waits on the clock again.
        ASSERT_TRUE(clock.wait_for_waiters(1));
        EXPECT_FALSE(idle.expired());
      }
      expired = idle.expired();
    }
    EXPECT_EQ(expired, c.expired);
    EXPECT_EQ(clock.waiters(), 0u);  // the timer's thread is gone with it
  }
}

// Time spent suspended is not idleness, however long; the touch that ends it starts a whole stretch.
TEST(IdleTimer, ASuspendedTimerWaitsForTheNextTouch) {
  rt::ManualClock clock;
  rt::IdleTimer idle(clock.monotonic(), 10min);
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(5min);
  idle.suspend();
  for (int i = 0; i < 3; ++i) {
    clock.advance(10min);
    ASSERT_TRUE(clock.wait_for_waiters(1));
    EXPECT_FALSE(idle.expired());
  }
  idle.touch();
  clock.advance(10min - 1ns);
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_FALSE(idle.expired());
  // The wait running when the touch came ends no later than the new deadline.
  clock.advance(1ns);
  EXPECT_TRUE(stops(idle.token()));
}

// A timer held at once, before its thread has looked at it, still expires a stretch after the touch
// that ends the hold.
TEST(IdleTimer, ATimerHeldFromTheStartExpiresAfterTheNextTouch) {
  rt::ManualClock clock;
  rt::IdleTimer idle(clock.monotonic(), 1min);
  idle.suspend();
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(5min);
  ASSERT_TRUE(clock.wait_for_future_waiter());
  EXPECT_FALSE(idle.expired());
  idle.touch();
  clock.advance(1min);
  EXPECT_TRUE(stops(idle.token()));
}

TEST(IdleTimer, TouchingAfterExpiryChangesNothing) {
  rt::ManualClock clock;
  rt::IdleTimer idle(clock.monotonic(), 1s);
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(1s);
  ASSERT_TRUE(stops(idle.token()));
  idle.touch();
  EXPECT_TRUE(idle.expired());
  EXPECT_EQ(idle.limit(), 1s);
}

// Timers on the system's clock are watched by one thread that they share: making timers starts no
// thread, and each timer still expires once a whole stretch passed without progress (here in real
// time, so only the stretch's end is waited for, never its absence).
TEST(IdleTimer, TimersOnTheSystemClockShareOneWatchingThread) {
  rt::MonotonicClock& steady = rt::steady_monotonic_clock();
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator{});
  };
  std::vector<std::unique_ptr<rt::IdleTimer>> waiting;
  waiting.push_back(std::make_unique<rt::IdleTimer>(steady, 1h));  // the watcher is there from now on
  const auto before = threads();
  for (int k = 0; k < 20; ++k)
    waiting.push_back(std::make_unique<rt::IdleTimer>(steady, 1h));
  EXPECT_EQ(threads(), before);

  rt::IdleTimer quick(steady, 1ms);
  EXPECT_TRUE(stops(quick.token()));
  // Held from the start and released later: it expires a stretch after the release.
  rt::IdleTimer held(steady, 1ms);
  held.suspend();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(held.expired());
  held.touch();
  EXPECT_TRUE(stops(held.token()));
  for (const auto& timer : waiting)
    EXPECT_FALSE(timer->expired());
}

}  // namespace
