#include "computer-use/desktop_handle.h"

#include <atomic>
#include <optional>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace cu = tolvar::computer_use;

// Waits until `done` holds, polling: the threads below block inside acquire(), which reports nothing.
template <typename Done>
void wait_until(Done done) {
  while (!done())
    std::this_thread::yield();
}

// The order of the waiters and the waiting count are the ticket lock's (base/runtime/ticket_lock_test.cpp);
// these are the stop token's and the guard's.
TEST(ActionLock, AStoppedWaitGivesUpAndLetsTheNextWaiterIn) {
  cu::ActionLock lock;
  auto held = lock.acquire({});
  ASSERT_TRUE(held.has_value());

  std::stop_source stop_first;
  std::atomic<bool> first_done = false;
  std::atomic<bool> first_got = true;
  std::jthread first([&] {
    first_got = lock.acquire(stop_first.get_token()).has_value();
    first_done = true;
  });
  wait_until([&] { return lock.waiting() == 1; });
  std::atomic<bool> second_got = false;
  std::jthread second([&] { second_got = lock.acquire({}).has_value(); });
  wait_until([&] { return lock.waiting() == 2; });
  stop_first.request_stop();
  wait_until([&] { return first_done.load(); });
  EXPECT_FALSE(first_got.load());
  held.reset();
  second.join();
  EXPECT_TRUE(second_got.load());
}

TEST(ActionLock, AnAlreadyStoppedTokenGetsNothingEvenWhenTheLockIsFree) {
  cu::ActionLock lock;
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(lock.acquire(stopped.get_token()).has_value());
  // Nothing was left queued or held.
  EXPECT_TRUE(lock.acquire({}).has_value());
}

TEST(ActionLock, IsFreeAgainWhenTheGuardGoes) {
  cu::ActionLock lock;
  {
    auto first = lock.acquire({});
    ASSERT_TRUE(first.has_value());
    auto moved = std::move(*first);
  }
  EXPECT_TRUE(lock.acquire({}).has_value());
}

}  // namespace
