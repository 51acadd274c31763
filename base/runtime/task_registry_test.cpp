#include "base/runtime/task_registry.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/runtime/channel.h"
#include "testing/blocking_waits.h"
#include "testing/matchers.h"

namespace {

namespace rt = tolvar::base::runtime;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tolvar::testing::HasError;
using tolvar::testing::IsOk;

using tolvar::testing::kHangLimit;
using tolvar::testing::wait_for_stop;

TEST(TaskRegistry, JoinAllWaitsForEveryTaskAndLeavesNothingRunning) {
  rt::TaskRegistry tasks;
  auto [tx, rx] = rt::make_channel<int>(1);
  for (int i = 0; i < 3; ++i)
    tasks.spawn("producer " + std::to_string(i), [i, tx = tx](std::stop_token) mutable { (void)tx.send(i); });
  { auto dropped = std::move(tx); }
  std::stop_source never;
  int sum = 0;
  while (auto item = rx.recv(never.get_token()))
    sum += *item;
  EXPECT_EQ(sum, 0 + 1 + 2);  // the stream ended: every task and its sender are gone
  EXPECT_THAT(tasks.join_all(), IsOk());
  EXPECT_THAT(tasks.running(), IsEmpty());
}

TEST(TaskRegistry, StopTokensReachTheirTasks) {
  rt::TaskRegistry tasks;
  std::stop_source one = tasks.spawn("stopped alone", wait_for_stop);
  tasks.spawn("stopped with all", wait_for_stop);
  EXPECT_THAT(tasks.running(), ElementsAre("stopped alone", "stopped with all"));

  one.request_stop();
  // The other task still runs, so a join with a stopped token gives up instead of waiting for it.
  std::stop_source gave_up;
  gave_up.request_stop();
  EXPECT_THAT(tasks.join_all(gave_up.get_token()), HasError(rt::WaitError::Cancelled));

  tasks.request_stop_all();
  EXPECT_THAT(tasks.join_all(), IsOk());
  EXPECT_THAT(tasks.running(), IsEmpty());
}

// Tasks that spawn tasks, as a run spawns its stream: join_all waits for the whole tree.
TEST(TaskRegistry, JoinAllWaitsForTasksSpawnedWhileItWaits) {
  rt::TaskRegistry tasks;
  std::atomic<int> leaves{0};
  std::stop_source go;
  tasks.spawn("root", [&](std::stop_token) {
    wait_for_stop(go.get_token());
    for (int i = 0; i < 5; ++i)
      tasks.spawn("child", [&](std::stop_token) {
        tasks.spawn("leaf", [&](std::stop_token) { leaves.fetch_add(1); });
      });
  });
  auto joined = std::async(std::launch::async, [&] { return tasks.join_all(); });
  go.request_stop();
  ASSERT_EQ(joined.wait_for(kHangLimit), std::future_status::ready);
  EXPECT_THAT(joined.get(), IsOk());
  EXPECT_EQ(leaves.load(), 5);
  EXPECT_THAT(tasks.running(), IsEmpty());
}

TEST(TaskRegistry, TaskThatThrowsIsReaped) {
  rt::TaskRegistry tasks;
  tasks.spawn("thrower", [](std::stop_token) { throw std::runtime_error("boom"); });
  EXPECT_THAT(tasks.join_all(), IsOk());
  EXPECT_THAT(tasks.running(), IsEmpty());
}

// The program's end: a task that ends only then spawns one more (a run asking for something at its
// end), which starts stopped instead of outliving the end.
TEST(TaskRegistry, ClosingStopsTheTasksAndThoseSpawnedAfter) {
  rt::TaskRegistry tasks;
  std::stop_source before = tasks.spawn("running", [&](std::stop_token token) {
    wait_for_stop(token);
    tasks.spawn("spawned by its end", wait_for_stop);
  });
  tasks.close();
  EXPECT_TRUE(before.stop_requested());
  EXPECT_TRUE(tasks.spawn("spawned after", wait_for_stop).stop_requested());
  auto joined = std::async(std::launch::async, [&] { return tasks.join_all(); });
  ASSERT_EQ(joined.wait_for(kHangLimit), std::future_status::ready);
  EXPECT_THAT(joined.get(), IsOk());
}

TEST(TaskRegistry, DestroyingTheRegistryStopsAndJoinsItsTasks) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    rt::TaskRegistry tasks;
    tasks.spawn("waits for its token", [ended](std::stop_token token) {
      wait_for_stop(token);
      *ended = true;
    });
  }
  EXPECT_TRUE(*ended);
}

}  // namespace
