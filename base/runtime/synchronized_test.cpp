#include "base/runtime/synchronized.h"

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/blocking_waits.h"

namespace {

namespace rt = tolvar::base::runtime;
using tolvar::testing::kHangLimit;

// Every update of many threads lands: a lock that does not cover the whole update loses some (and
// ThreadSanitizer names the race).
TEST(Synchronized, UpdatesOfManyThreadsAllLand) {
  rt::Synchronized<std::vector<int>> values;
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&values, t] {
      for (int i = 0; i < kEach; ++i)
        values.with_lock([&](std::vector<int>& v) { v.push_back(t * kEach + i); });
    });
  threads.clear();
  EXPECT_EQ(values.with_lock([](const std::vector<int>& v) { return v.size(); }),
            std::size_t{kThreads * kEach});
}

// Readers of a shared lock never see half an update: both halves change under one exclusive lock.
TEST(Synchronized, SharedReadersSeeWholeUpdates) {
  struct Pair {
    int a = 0;
    int b = 0;
  };
  rt::SharedSynchronized<Pair> pair;
  std::jthread writer([&pair] {
    for (int i = 0; i < 1000; ++i)
      pair.with_lock([](Pair& p) {
        ++p.a;
        ++p.b;
      });
  });
  const rt::SharedSynchronized<Pair>& readers_view = pair;
  std::vector<std::jthread> readers;
  std::vector<int> torn(2, 0);
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&readers_view, &torn, r] {
      for (int i = 0; i < 1000; ++i)
        if (readers_view.with_lock([](const Pair& p) { return p.a != p.b; })) ++torn[r];
    });
  writer.join();
  readers.clear();
  EXPECT_EQ(torn, (std::vector<int>{0, 0}));
  EXPECT_EQ(pair.with_lock([](const Pair& p) { return p.a; }), 1000);
}

// A const reader of a shared lock does not keep another reader out: the first waits inside its lock
// for the second to get in, which an exclusive lock would never let happen.
TEST(Synchronized, SharedReadersRunSideBySide) {
  const rt::SharedSynchronized<std::string> text(std::string("policy"));
  std::promise<void> second_inside;
  std::future<void> second_done = std::async(
      std::launch::async, [&] { text.with_lock([&](const std::string&) { second_inside.set_value(); }); });
  const bool met = text.with_lock([&](const std::string&) {
    return second_inside.get_future().wait_for(kHangLimit) == std::future_status::ready;
  });
  EXPECT_TRUE(met);
  second_done.get();
}

// try_with_lock runs the function only when the lock is free at once, and says whether it ran.
TEST(Synchronized, TryWithLockRunsOnlyWhenTheLockIsFree) {
  rt::Synchronized<int> value(1);
  EXPECT_TRUE(value.try_with_lock([](int& v) { v = 2; }));

  std::promise<void> held;
  std::promise<void> release;
  std::future<void> holder = std::async(std::launch::async, [&] {
    value.with_lock([&](int&) {
      held.set_value();
      release.get_future().wait();
    });
  });
  held.get_future().wait();
  bool ran = false;
  EXPECT_FALSE(value.try_with_lock([&](int&) { ran = true; }));
  EXPECT_FALSE(ran);
  release.set_value();
  holder.get();
  EXPECT_EQ(value.with_lock([](const int& v) { return v; }), 2);
}

}  // namespace
