#include "base/runtime/ticket_lock.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/blocking_waits.h"

namespace {

namespace rt = tolvar::base::runtime;
using ::testing::ElementsAre;
using tolvar::testing::kHangLimit;

// Whether `count` threads wait for `lock` within kHangLimit of real time: the threads block inside it,
// which tells nothing else.
bool queued(const rt::TicketLock& lock, std::size_t count) {
  const auto limit = std::chrono::steady_clock::now() + kHangLimit;
  while (lock.waiting() != count && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return lock.waiting() == count;
}

// The threads that asked for the lock, in the order they had it.
class Holders {
 public:
  void had(int thread) {
    const std::scoped_lock lock(m_mutex);
    m_order.push_back(thread);
  }
  std::vector<int> order() {
    const std::scoped_lock lock(m_mutex);
    return m_order;
  }

 private:
  std::mutex m_mutex;
  std::vector<int> m_order;
};

// Threads that ask while the lock is held have it one at a time, in the order they asked, whichever the
// scheduler wakes first; each counts as waiting until its turn.
TEST(TicketLock, IsHadOneAtATimeInTheOrderAsked) {
  rt::TicketLock lock;
  lock.lock();
  Holders holders;
  std::atomic<int> holding = 0;
  std::atomic<int> most_holding = 0;
  std::vector<std::jthread> threads;
  for (int n = 0; n < 5; ++n) {
    threads.emplace_back([&, n] {
      const std::scoped_lock held(lock);
      most_holding = std::max(most_holding.load(), ++holding);
      holders.had(n);
      std::this_thread::yield();
      --holding;
    });
    // The next one asks only once this one waits.
    ASSERT_TRUE(queued(lock, static_cast<std::size_t>(n) + 1));
  }
  EXPECT_THAT(holders.order(), ElementsAre());
  lock.unlock();
  threads.clear();
  EXPECT_THAT(holders.order(), ElementsAre(0, 1, 2, 3, 4));
  EXPECT_EQ(most_holding.load(), 1);
  EXPECT_EQ(lock.waiting(), 0u);
}

// A waiting thread whose give_up comes true once the waiting are woken leaves without the lock, and
// those that asked after it keep their order; one whose turn has come takes the lock whatever its
// give_up says.
TEST(TicketLock, AThreadThatGivesUpLeavesTheOthersTheirOrder) {
  rt::TicketLock lock;
  ASSERT_TRUE(lock.lock_unless([] { return true; }));  // free: its turn has come at once
  Holders holders;
  std::atomic<bool> stop_first = false;
  std::atomic<bool> first_had = true;
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    first_had = lock.lock_unless([&] { return stop_first.load(); });
    if (first_had) lock.unlock();
  });
  ASSERT_TRUE(queued(lock, 1));
  for (int n = 1; n < 3; ++n) {
    threads.emplace_back([&, n] {
      const std::scoped_lock held(lock);
      holders.had(n);
    });
    ASSERT_TRUE(queued(lock, static_cast<std::size_t>(n) + 1));
  }

  stop_first = true;
  lock.wake_waiting();
  ASSERT_TRUE(queued(lock, 2));
  threads.front().join();
  EXPECT_FALSE(first_had.load());
  EXPECT_THAT(holders.order(), ElementsAre());

  lock.unlock();
  threads.clear();
  EXPECT_THAT(holders.order(), ElementsAre(1, 2));
  EXPECT_EQ(lock.waiting(), 0u);
  EXPECT_TRUE(lock.lock_unless([] { return true; }));
  lock.unlock();
}

}  // namespace
