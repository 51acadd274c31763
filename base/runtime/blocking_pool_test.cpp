/*
 * Runs BlockingPool through its public calls and checks what the Job handles report about results,
 * exceptions, stop tokens, deadlines, growth, retirement and shutdown. Each test builds its own
 * pool. Jobs that must stay busy block until a stop token fires, and atomics or one-shot channels
 * tell the test that they have really started. The deadline test moves a manual clock by hand,
 * while idle retirement runs on real time.
 */
#include "base/runtime/blocking_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime/manual_clock.h"
#include "base/runtime/oneshot.h"
#include "testing/blocking_waits.h"
#include "testing/matchers.h"

namespace {

namespace rt = tolvar::base::runtime;
using namespace std::chrono_literals;
using tolvar::testing::HasError;
using tolvar::testing::IsOk;
using tolvar::testing::IsOkAndHolds;

using tolvar::testing::kHangLimit;
using tolvar::testing::wait_for_stop;

// Nothing requests a stop on the static source, so a wait given this token never ends as
// Cancelled.
std::stop_token never() {
  static std::stop_source source;
  return source.get_token();
}

TEST(BlockingPool, RunsJobsAndHandsBackTheirResults) {
  rt::BlockingPool pool;
  // Gives 7 only if the pool passes a token tied to a stop source; a default-constructed token
  // would give -1.
  auto with_token = pool.submit([](std::stop_token token) { return token.stop_possible() ? 7 : -1; });
  auto plain = pool.submit([] { return std::string("done"); });
  std::atomic<bool> ran{false};
  auto nothing = pool.submit([&] { ran = true; });
  EXPECT_THAT(with_token.wait(never()), IsOkAndHolds(7));
  EXPECT_THAT(plain.wait(never()), IsOkAndHolds("done"));
  EXPECT_THAT(nothing.wait(never()), IsOk());
  EXPECT_TRUE(ran);
  EXPECT_TRUE(plain.finished());
  // The first wait moved the result out but left the job marked done, so this one returns at once
  // with Closed.
  EXPECT_THAT(plain.wait(never()), HasError(rt::WaitError::Closed)) << "a result is taken once";
}

TEST(BlockingPool, JobThatThrowsEndsWithoutAResult) {
  rt::BlockingPool pool;
  // The explicit return type makes this a Job<int>; a body that only throws would deduce void. The
  // worker catches the exception, then destroys the entry, and that ends the job without a result.
  auto job = pool.submit([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THAT(job.wait(never()), HasError(rt::WaitError::Closed));
  EXPECT_THAT(pool.submit([] { return 1; }).wait(never()), IsOkAndHolds(1)) << "the pool goes on";
}

// Dropping the handle is how a caller gives up on a job: the job's own token stops.
TEST(BlockingPool, DroppingTheHandleStopsTheJobsToken) {
  rt::BlockingPool pool;
  auto [saw_stop_tx, saw_stop_rx] = rt::make_oneshot<bool>();
  auto [started_tx, started_rx] = rt::make_oneshot<bool>();
  {
    auto job = pool.submit(
        [started = std::move(started_tx), saw_stop = std::move(saw_stop_tx)](std::stop_token token) mutable {
          (void)started.send(true);
          wait_for_stop(token);
          (void)saw_stop.send(true);
        });
    // Makes sure the job is running before the handle goes, so the stop reaches a job already
    // under way.
    ASSERT_THAT(started_rx.recv(never()), IsOkAndHolds(true));
  }
  EXPECT_THAT(saw_stop_rx.recv(never()), IsOkAndHolds(true));
}

TEST(BlockingPool, TimedWaitEndsAtTheDeadlineOfTheManualClock) {
  rt::ManualClock clock;
  rt::BlockingPool pool;
  auto job = pool.submit([](std::stop_token token) {
    wait_for_stop(token);
    return 1;
  });
  auto& mono = clock.monotonic();
  auto waiting =
      std::async(std::launch::async, [&] { return job.wait_until(mono, mono.now() + 30s, never()); });
  // The deadline is computed on the other thread. Had the clock advanced first, the deadline would
  // be 60s from the start with the clock stuck at 30s, and the wait would not time out.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(30s);
  ASSERT_EQ(waiting.wait_for(kHangLimit), std::future_status::ready);
  EXPECT_THAT(waiting.get(), HasError(rt::WaitError::TimedOut));

  job.request_stop();
  // A timed-out wait takes nothing, so the same handle can wait again and still get the 1.
  EXPECT_THAT(job.wait_until(mono, mono.now() + 30s, never()), IsOkAndHolds(1))
      << "a finished job is ready at once";
}

// With two threads at most, a third job queues until a thread is free, and every job still runs.
TEST(BlockingPool, GrowsUpToItsLimitThenQueues) {
  rt::BlockingPool pool({.max_threads = 2, .idle_timeout = 10s});
  std::stop_source release;
  std::atomic<int> started{0};
  auto busy = [&](std::stop_token) {
    started.fetch_add(1);
    wait_for_stop(release.get_token());
  };
  auto first = pool.submit(busy);
  auto second = pool.submit(busy);
  auto third = pool.submit(busy);
  // Once two jobs have started, both threads are held until release stops, so the third must still
  // be queued.
  while (started.load() < 2)
    std::this_thread::yield();
  EXPECT_EQ(pool.thread_count(), 2u);
  EXPECT_FALSE(third.finished());
  release.request_stop();
  EXPECT_THAT(first.wait(never()), IsOk());
  EXPECT_THAT(second.wait(never()), IsOk());
  EXPECT_THAT(third.wait(never()), IsOk());
  EXPECT_EQ(started.load(), 3);
}

TEST(BlockingPool, IdleThreadsRetire) {
  rt::BlockingPool pool({.max_threads = 4, .idle_timeout = 1ms});
  EXPECT_THAT(pool.submit([] { return 1; }).wait(never()), IsOkAndHolds(1));
  // Retirement happens in the background; allow plenty of real time before calling it missing.
  const auto give_up = std::chrono::steady_clock::now() + kHangLimit;
  // A retiring thread leaves the count before it is joined; the submit below joins it.
  while (pool.thread_count() > 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.thread_count(), 0u);
  EXPECT_THAT(pool.submit([] { return 2; }).wait(never()), IsOkAndHolds(2)) << "and new ones start on demand";
}

// Shutdown stops the running job's token, drops the queued job and joins; later jobs never run.
TEST(BlockingPool, ShutdownStopsRunningJobsAndDropsQueuedOnes) {
  rt::BlockingPool pool({.max_threads = 1, .idle_timeout = 10s});
  std::atomic<bool> started{false};
  auto running = pool.submit([&](std::stop_token token) {
    started = true;
    wait_for_stop(token);
    return 1;
  });
  std::atomic<bool> queued_ran{false};
  auto queued = pool.submit([&] { queued_ran = true; });
  // Without this wait, shutdown could drop the first job while still queued, and it would report
  // Closed instead of 1.
  while (!started.load())
    std::this_thread::yield();
  pool.shutdown();
  EXPECT_EQ(pool.thread_count(), 0u);
  // The handle shares the job's state, so the result outlives the pool's threads.
  EXPECT_THAT(running.wait(never()), IsOkAndHolds(1));
  EXPECT_THAT(queued.wait(never()), HasError(rt::WaitError::Closed));
  EXPECT_FALSE(queued_ran);
  EXPECT_THAT(pool.submit([] { return 3; }).wait(never()), HasError(rt::WaitError::Closed));
}

}  // namespace
