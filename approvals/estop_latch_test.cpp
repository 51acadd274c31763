#include "approvals/estop_latch.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <random>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime/cancel.h"

namespace {

using tolvar::approvals::EStopLatch;
using tolvar::base::runtime::LinkedStopSource;

TEST(EStopLatch, StartsReleasedWithALiveToken) {
  auto latch = tolvar::approvals::new_estop_latch();
  EXPECT_FALSE(latch->latched());
  EXPECT_FALSE(latch->current_run_token().stop_requested());
  EXPECT_TRUE(latch->current_run_token().stop_possible());
}

TEST(EStopLatch, EngagingCancelsEarlierTokensAndTheRunsLinkedToThem) {
  EStopLatch latch;
  std::stop_source run_own;
  const std::stop_token earlier = latch.current_run_token();
  LinkedStopSource run(run_own.get_token(), latch.current_run_token());
  latch.latch_estop();
  EXPECT_TRUE(latch.latched());
  EXPECT_TRUE(earlier.stop_requested());
  EXPECT_TRUE(run.stop_requested());
  EXPECT_FALSE(run_own.stop_requested());  // the run's own token is the shell's to cancel

  latch.latch_estop();  // again: nothing changes
  EXPECT_TRUE(latch.latched());
  EXPECT_TRUE(latch.current_run_token().stop_requested());
}

TEST(EStopLatch, ResetInstallsAFreshTokenAndReportsWhetherItWasEngaged) {
  EStopLatch latch;
  const std::stop_token before = latch.current_run_token();
  latch.latch_estop();
  EXPECT_TRUE(latch.reset_estop_latch());
  EXPECT_FALSE(latch.latched());
  EXPECT_TRUE(before.stop_requested());  // stays cancelled
  EXPECT_FALSE(latch.current_run_token().stop_requested());
  EXPECT_FALSE(latch.reset_estop_latch());
}

TEST(EStopLatch, ResetWhenReleasedStillReplacesTheToken) {
  EStopLatch latch;
  const std::stop_token old = latch.current_run_token();
  EXPECT_FALSE(latch.reset_estop_latch());
  // A run started before the reset keeps the old token, which a later stop no longer reaches.
  latch.latch_estop();
  EXPECT_FALSE(old.stop_requested());
  EXPECT_TRUE(latch.current_run_token().stop_requested());
}

TEST(EStopLatch, ARunStartedWhileEngagedIsCancelledAtOnce) {
  EStopLatch latch;
  latch.latch_estop();
  std::stop_source run_own;
  LinkedStopSource run(run_own.get_token(), latch.current_run_token());
  EXPECT_TRUE(run.stop_requested());
}

TEST(EStopLatch, CodeWokenByTheStopFindsTheFlagSet) {
  EStopLatch latch;
  std::atomic<int> saw_flag{-1};
  std::stop_callback on_stop(latch.current_run_token(), [&] { saw_flag = latch.latched() ? 1 : 0; });
  latch.latch_estop();
  EXPECT_EQ(saw_flag.load(), 1);
}

TEST(EStopLatch, AStopCallbackMayAskForTheCurrentToken) {
  EStopLatch latch;
  bool fresh_token_stopped = false;
  std::stop_callback on_stop(latch.current_run_token(),
                             [&] { fresh_token_stopped = latch.current_run_token().stop_requested(); });
  latch.latch_estop();  // would deadlock if the token were stopped under the latch's lock
  EXPECT_TRUE(fresh_token_stopped);
}

// Stops and resumes from several threads while runs start: whatever the interleaving, once everything is
// quiet the flag and the token agree, engaged with a stopped token or released with a live one. (Were
// the flag changed outside the token's lock, a resume slipping between a stop's flag and its cancel
// would leave the latch released over a stopped token, and every later run would be cancelled at once.)
TEST(EStopLatchConcurrency, FlagAndTokenStayInStepUnderRacingStopsAndResumes) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  for (int attempt = 0; attempt < 5; ++attempt) {
    EStopLatch latch;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::minstd_rand random(static_cast<unsigned>(attempt * 31 + t));
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
          switch (random() % 3) {
            case 0:
              latch.latch_estop();
              break;
            case 1:
              (void)latch.reset_estop_latch();
              break;
            default: {
              std::stop_source own;
              LinkedStopSource run(own.get_token(), latch.current_run_token());
              (void)run.stop_requested();
            }
          }
        }
      });
    }
    for (std::thread& thread : threads)
      thread.join();
    EXPECT_EQ(latch.latched(), latch.current_run_token().stop_requested()) << "attempt " << attempt;
  }
}

}  // namespace
