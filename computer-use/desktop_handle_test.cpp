#include "computer-use/desktop_handle.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace cu = tolvar::computer_use;

// Waits until `done` holds, polling: the threads below block inside acquire(), which reports nothing.
template <typename Done>
void wait_until(Done done) {
  while (!done())
    std::this_thread::yield();
}

TEST(ActionLock, HasOneHolderAndServesWaitersInArrivalOrder) {
  cu::ActionLock lock;
  std::optional<cu::ActionLock::Guard> held = lock.acquire({});
  ASSERT_TRUE(held.has_value());

  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::jthread> waiters;
  for (int n = 0; n < 3; ++n) {
    waiters.emplace_back([&, n] {
      auto guard = lock.acquire({});
      ASSERT_TRUE(guard.has_value());
      std::lock_guard record(order_mutex);
      order.push_back(n);
    });
    // The next waiter starts only once this one is queued.
    wait_until([&] { return lock.waiting() == static_cast<std::size_t>(n) + 1; });
  }
  {
    std::lock_guard record(order_mutex);
    EXPECT_TRUE(order.empty());
  }
  held.reset();
  waiters.clear();
  EXPECT_THAT(order, ::testing::ElementsAre(0, 1, 2));
  EXPECT_EQ(lock.waiting(), 0u);
}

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
