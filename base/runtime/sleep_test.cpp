/*
 * Runs sleeps on a clock moved by hand and on the real steady clock, then checks the manual
 * clock's UTC view and its bounded wait for waiters. Where a manual sleep must block, the test
 * waits until the sleepers are registered, advances the clock, and only then collects their
 * futures. Sleeps that are already due or cancelled return without any advance.
 */
#include "base/runtime/sleep.h"

#include <chrono>
#include <future>
#include <stop_token>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime/manual_clock.h"
#include "testing/blocking_waits.h"
#include "testing/matchers.h"

namespace {

namespace rt = tolvar::base::runtime;
using namespace std::chrono_literals;
using tolvar::testing::HasError;
using tolvar::testing::IsOk;

using tolvar::testing::kHangLimit;

// A sleep on the manual clock ends only once the test has moved the clock to its deadline: each sleeper
// notes the clock's time when it wakes, which would be early if it woke early.
TEST(SleepOnManualClock, EndsWhenTheTestAdvancesToTheDeadline) {
  rt::ManualClock clock;
  auto& mono = clock.monotonic();
  const rt::MonoTime start = mono.now();
  std::stop_source never;
  auto sleep = [&](std::chrono::seconds d) {
    return std::async(std::launch::async, [&, d] {
      auto slept = rt::sleep_for(mono, d, never.get_token());
      return std::pair(slept.has_value(), mono.now() - start);
    });
  };
  auto five = sleep(5s);
  auto ninety = sleep(90s);
  // Both deadlines must be fixed before the clock moves. A 5 s sleeper that first read the time
  // after the 4 s advance would be due at 9 s and sleep through the next step.
  ASSERT_TRUE(clock.wait_for_waiters(2));

  clock.advance(4s);
  clock.advance(1s);
  ASSERT_EQ(five.wait_for(kHangLimit), std::future_status::ready);
  auto [five_ok, five_woke_at] = five.get();
  EXPECT_TRUE(five_ok);
  EXPECT_GE(five_woke_at, 5s);
  // A sleeper unregisters before its wait returns, so once its future is ready only the 90 s sleep
  // is still counted.
  EXPECT_EQ(clock.waiters(), 1u);

  // 4 s + 1 s + 85 s lands exactly on the 90 s deadline, and a deadline equal to the present
  // counts as reached.
  clock.advance(85s);
  ASSERT_EQ(ninety.wait_for(kHangLimit), std::future_status::ready);
  auto [ninety_ok, ninety_woke_at] = ninety.get();
  EXPECT_TRUE(ninety_ok);
  EXPECT_GE(ninety_woke_at, 90s);
  EXPECT_EQ(clock.waiters(), 0u);
}

TEST(SleepOnManualClock, DueOrEmptySleepsDoNotWait) {
  rt::ManualClock clock;
  std::stop_source never;
  // These deadlines are at or before the present, so the wait times out before registering a
  // waiter, and sleep_until turns that timeout into success.
  EXPECT_THAT(rt::sleep_for(clock.monotonic(), 0s, never.get_token()), IsOk());
  EXPECT_THAT(rt::sleep_for(clock.monotonic(), -3s, never.get_token()), IsOk());
  EXPECT_THAT(rt::sleep_until(clock.monotonic(), clock.monotonic().now(), never.get_token()), IsOk());
  EXPECT_EQ(clock.waiters(), 0u);
}

TEST(Sleep, StoppedTokenEndsTheSleepAtOnce) {
  rt::ManualClock manual;
  struct Case {
    const char* name;
    rt::MonotonicClock& clock;
  };
  const Case cases[] = {{"manual clock", manual.monotonic()}, {"steady clock", rt::steady_monotonic_clock()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THAT(rt::sleep_for(c.clock, 1h, stopped.get_token()), HasError(rt::WaitError::Cancelled));
    // Cancellation wins even over a sleep that is already due.
    EXPECT_THAT(rt::sleep_for(c.clock, 0s, stopped.get_token()), HasError(rt::WaitError::Cancelled));
  }
}

TEST(SleepOnSteadyClock, SleepsAtLeastTheDuration) {
  auto& clock = rt::steady_monotonic_clock();
  std::stop_source never;
  const rt::MonoTime start = clock.now();
  EXPECT_THAT(rt::sleep_for(clock, 2ms, never.get_token()), IsOk());
  EXPECT_GE(clock.now() - start, 2ms);
  // Adding this duration to a positive clock reading would overflow, so sleep_for caps the
  // deadline at MonoTime::max(); the stopped token keeps the test from waiting for it.
  EXPECT_THAT(rt::sleep_for(clock, std::chrono::nanoseconds::max(),
                            [] {
                              std::stop_source stopped;
                              stopped.request_stop();
                              return stopped.get_token();
                            }()),
              HasError(rt::WaitError::Cancelled));
}

TEST(ManualClock, UtcViewMovesWithTheClockAndCanJump) {
  const rt::UtcTime start = rt::UtcTime{std::chrono::sys_days{std::chrono::year{2024} / 2 / 29}} + 1ns;
  rt::ManualClock clock(start);
  EXPECT_EQ(clock.utc().now(), start);
  const rt::MonoTime mono_start = clock.monotonic().now();

  clock.advance(1500ms);
  EXPECT_EQ(clock.utc().now(), start + 1500ms);
  EXPECT_EQ(clock.monotonic().now(), mono_start + 1500ms);

  // Only the UTC reading jumps back; the monotonic one keeps its 1500 ms.
  clock.set_utc(start - 1h);
  EXPECT_EQ(clock.utc().now(), start - 1h);
  EXPECT_EQ(clock.monotonic().now(), mono_start + 1500ms);
}

TEST(ManualClock, DefaultUtcStartIsTheFirstOf2025) {
  rt::ManualClock clock;
  // 55 years of 365 days plus 14 leap days make 20089 days, times 86400 seconds.
  EXPECT_EQ(clock.utc().now().time_since_epoch(), std::chrono::seconds(1735689600));
}

TEST(ManualClock, WaitForWaitersGivesUpAfterItsRealLimit) {
  rt::ManualClock clock;
  EXPECT_FALSE(clock.wait_for_waiters(1, 1ms));
}

}  // namespace
