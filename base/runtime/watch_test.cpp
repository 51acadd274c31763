/*
 * Drives watch cells through single-threaded writes, waits that block on another thread, closing,
 * and racing conditional writes. The blocking tests start the wait with std::async, change or
 * close the cell from the test thread, and check the future against kHangLimit before taking its
 * result. Versions start at 0 and grow by one for every accepted write, so the expected numbers
 * are simply counts of writes.
 */
#include "base/runtime/watch.h"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/blocking_waits.h"
#include "testing/matchers.h"

namespace {

namespace rt = tolvar::base::runtime;
using tolvar::testing::HasError;
using Reason = std::optional<std::string>;

using tolvar::testing::kHangLimit;

// Sets a reason only when none is set, as a pause that must not override an earlier one.
bool pause_if_running(rt::WatchSetter<Reason>& gate, const std::string& reason) {
  // Test and store share one modify call and so one hold of the cell's lock; with a separate get
  // and set, two threads could both see an empty reason and both store theirs.
  return gate.modify([&](Reason& current) {
    if (current) return false;
    current = reason;
    return true;
  });
}

TEST(Watch, EveryWriteAdvancesTheVersionOnlyARefusedModifyDoesNot) {
  auto gate = rt::make_watch<Reason>(std::nullopt);
  EXPECT_EQ(gate.get().version, 0u);

  EXPECT_TRUE(pause_if_running(gate, "Paused by the user"));
  EXPECT_EQ(gate.get().version, 1u);
  EXPECT_FALSE(pause_if_running(gate, "takeover"));
  EXPECT_EQ(gate.get().value, Reason("Paused by the user"));
  EXPECT_EQ(gate.get().version, 1u);

  EXPECT_EQ(gate.replace(std::nullopt), Reason("Paused by the user"));
  EXPECT_EQ(gate.get().version, 2u);
  gate.set(std::nullopt);  // the same value is still a change
  EXPECT_EQ(gate.get().version, 3u);
  EXPECT_EQ(gate.reader().get().version, 3u);
}

TEST(Watch, WaitChangedReturnsAtOnceForAnOlderVersion) {
  auto gate = rt::make_watch<Reason>(std::nullopt);
  gate.set("paused");
  // The token is stopped before the wait begins. The predicate still decides the result: version 1
  // differs from 0, so the change is returned rather than Cancelled.
  std::stop_source stopped;
  stopped.request_stop();
  auto seen = gate.reader().wait_changed(0, stopped.get_token());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->value, Reason("paused"));
  EXPECT_EQ(seen->version, 1u);
}

TEST(Watch, WaiterWakesOnAChangeFromAnotherThread) {
  auto gate = rt::make_watch<Reason>("paused");
  auto reader = gate.reader();
  std::stop_source never;
  auto waiting = std::async(std::launch::async, [&] { return reader.wait_changed(0, never.get_token()); });
  // The sleep only favours the path where the waiter is already blocked. If set runs first,
  // wait_changed(0) finds version 1 and gives the same result, so the expectations don't depend on
  // timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // most likely asleep by now
  gate.set(std::nullopt);
  ASSERT_EQ(waiting.wait_for(kHangLimit), std::future_status::ready);
  auto seen = waiting.get();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->value, std::nullopt);
  EXPECT_EQ(seen->version, 1u);
}

TEST(Watch, WaitUntilReturnsTheFirstValueThatHolds) {
  auto cell = rt::make_watch<int>(0);
  auto reader = cell.reader();
  std::stop_source never;
  auto waiting = std::async(
      std::launch::async, [&] { return reader.wait_until([](int v) { return v >= 3; }, never.get_token()); });
  // The waiter may miss 1 or 2, which fail the predicate anyway. Writing stops at 3, so value 3
  // with version 3 is the one possible result for any interleaving.
  for (int v = 1; v <= 3; ++v)
    cell.set(v);
  ASSERT_EQ(waiting.wait_for(kHangLimit), std::future_status::ready);
  auto seen = waiting.get();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->value, 3);
  EXPECT_EQ(seen->version, 3u);
}

// The cell closes with its last setter: waiters wake and see Closed, while a change made before the close
// is still reported as the change.
TEST(Watch, ClosesWhenTheLastSetterIsGone) {
  // Holding the setters in optionals lets the test destroy each one at a chosen point; the copy
  // below raises the setter count to 2.
  auto gate = std::make_optional(rt::make_watch<Reason>("paused"));
  auto reader = gate->reader();
  auto copy = std::make_optional(*gate);
  std::stop_source never;
  auto waiting = std::async(std::launch::async, [&] { return reader.wait_changed(0, never.get_token()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Leaves one setter, so the cell stays open and the waiter has no reason to finish.
  gate.reset();
  EXPECT_FALSE(reader.closed());
  copy.reset();
  ASSERT_EQ(waiting.wait_for(kHangLimit), std::future_status::ready);
  EXPECT_THAT(waiting.get(), HasError(rt::WaitError::Closed));
  EXPECT_TRUE(reader.closed());
  EXPECT_EQ(reader.get().value, Reason("paused"));
  EXPECT_THAT(reader.wait_until([](const Reason& r) { return !r; }, never.get_token()),
              HasError(rt::WaitError::Closed));

  auto changed_then_closed = std::make_optional(rt::make_watch<int>(0));
  auto late_reader = changed_then_closed->reader();
  changed_then_closed->set(1);
  changed_then_closed.reset();
  // Version 1 already differs from 0, and wait_changed compares versions before it reports Closed,
  // so the last write is not lost.
  auto seen = late_reader.wait_changed(0, never.get_token());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->value, 1);
}

// Pauses raced from many threads: exactly one sets its reason and the version moves once.
TEST(Watch, ConcurrentPauseIfRunningLetsExactlyOneWin) {
  for (int round = 0; round < 50; ++round) {
    auto gate = rt::make_watch<Reason>(std::nullopt);
    std::atomic<int> wins{0};
    {
      // The jthreads join when this vector leaves its scope, so wins and the version are read
      // after all four attempts are over.
      std::vector<std::jthread> pausers;
      for (int i = 0; i < 4; ++i)
        pausers.emplace_back([&, i, setter = gate]() mutable {
          if (pause_if_running(setter, "reason " + std::to_string(i))) wins.fetch_add(1);
        });
    }
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(gate.get().version, 1u);
  }
}

}  // namespace
