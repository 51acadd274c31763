/*
 * Exercises the pause gate through its handles and watchers: which reason it keeps, what counts as
 * a change, and how a wait ends by resume, cancellation or closing. Single-threaded checks wait
 * with a token that is already stopped, so the call gives a pending change or Cancelled without
 * blocking. Tests of real waiting run the watcher in an async task and change the gate from the
 * test's thread.
 */
#include "tools/pause_gate.h"

#include <chrono>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace {

namespace rt = tolvar::base::runtime;
using tolvar::testing::HasError;
using tolvar::testing::IsOkAndHolds;
using tolvar::tools::PauseGate;
using Reason = std::optional<std::string>;

constexpr auto kHangLimit = std::chrono::seconds(10);
constexpr std::string_view kUser = "Paused by the user";
constexpr std::string_view kTakeover = "The user took over the mouse";

// The token shares the stop state, so it stays stopped after the source is destroyed on return.
std::stop_token stopped_token() {
  std::stop_source source;
  source.request_stop();
  return source.get_token();
}

// A watcher whose wait ends Cancelled on a stopped token has nothing new to see: the gate has not changed.
bool changed_since(tolvar::tools::PauseWatcher& watcher) {
  // A pending change is reported even though the token is stopped. Success also marks that change
  // as seen, so a second call returns false until the gate is written again.
  return watcher.wait_changed(stopped_token()).has_value();
}

TEST(PauseGate, NewGateIsRunning) {
  PauseGate gate = tolvar::tools::new_pause_gate();
  EXPECT_EQ(gate.pause_reason(), std::nullopt);
  auto watcher = gate.subscribe();
  EXPECT_EQ(watcher.read(), std::nullopt);
  EXPECT_FALSE(changed_since(watcher));
}

TEST(PauseGate, PauseIfRunningKeepsTheFirstReasonAndWakesNobodyWhenPaused) {
  struct Case {
    std::string_view first;
    std::string_view second;
  };
  // Both orders are tried, so neither reason may take precedence over the other.
  for (const Case c : {Case{kUser, kTakeover}, Case{kTakeover, kUser}}) {
    SCOPED_TRACE(c.first);
    PauseGate gate;
    auto watcher = gate.subscribe();
    EXPECT_TRUE(gate.pause_if_running(std::string(c.first)));
    // This uses up the first pause's change, leaving the last check to see only what the refused
    // second pause did.
    EXPECT_THAT(watcher.wait_changed(stopped_token()), IsOkAndHolds(Reason(c.first)));
    EXPECT_FALSE(gate.pause_if_running(std::string(c.second)));
    EXPECT_EQ(gate.pause_reason(), Reason(c.first));
    EXPECT_FALSE(changed_since(watcher));
  }
}

TEST(PauseGate, ReplaceReturnsThePreviousReasonAndAlwaysCountsAsAChange) {
  PauseGate gate;
  auto watcher = gate.subscribe();
  EXPECT_EQ(gate.replace_pause_reason(std::nullopt), std::nullopt);  // not paused: still a change
  EXPECT_THAT(watcher.wait_changed(stopped_token()), IsOkAndHolds(Reason()));
  EXPECT_EQ(gate.replace_pause_reason(std::string(kUser)), std::nullopt);
  EXPECT_EQ(gate.replace_pause_reason(std::string(kTakeover)), Reason(kUser));
  EXPECT_EQ(gate.replace_pause_reason(std::nullopt), Reason(kTakeover));
  // Three writes came since the last wait, but the watcher gets one change with the final value,
  // not one for each write.
  EXPECT_THAT(watcher.wait_changed(stopped_token()), IsOkAndHolds(Reason()));  // the latest value
  EXPECT_FALSE(changed_since(watcher));
}

TEST(PauseGate, CopiesShareTheGate) {
  PauseGate gate;
  PauseGate copy = gate;
  EXPECT_TRUE(copy.pause_if_running(std::string(kUser)));
  EXPECT_EQ(gate.pause_reason(), Reason(kUser));
  PauseGate assigned;
  // Assignment makes this handle refer to the other gate, so the reason set through copy is the
  // one replaced below.
  assigned = gate;
  EXPECT_EQ(assigned.replace_pause_reason(std::nullopt), Reason(kUser));
  EXPECT_EQ(gate.pause_reason(), std::nullopt);
}

TEST(PauseGate, AWatcherAttachingAfterAChangeSeesTheCurrentValueAtOnce) {
  PauseGate gate;
  gate.pause_if_running(std::string(kUser));
  auto watcher = gate.subscribe();
  // The pause came before the subscription and is not a change to this watcher; only reading first
  // reveals it, which is why a run reads before it waits.
  EXPECT_EQ(watcher.read(), Reason(kUser));
  EXPECT_FALSE(changed_since(watcher));
}

TEST(PauseGate, ResumeWakesAWaitingRun) {
  PauseGate gate;
  gate.pause_if_running(std::string(kUser));
  // The watcher is created on this thread before the writes below, so the resume cannot be missed.
  // If it comes before the task starts, read finds no reason and the loop is skipped.
  auto waiting = std::async(std::launch::async, [watcher = gate.subscribe()]() mutable {
    auto reason = watcher.read();
    while (reason) {
      // An empty token never stops, so only a change or the closing of the gate ends this wait.
      auto next = watcher.wait_changed({});
      if (!next) return false;
      reason = *next;
    }
    return true;
  });
  // Another pause changes nothing; the resume lets the run go on.
  gate.pause_if_running(std::string(kTakeover));
  gate.replace_pause_reason(std::nullopt);
  ASSERT_EQ(waiting.wait_for(kHangLimit), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

TEST(PauseGate, CancellingTheRunEndsTheWait) {
  PauseGate gate;
  gate.pause_if_running(std::string(kUser));
  std::stop_source run;
  auto waiting =
      std::async(std::launch::async, [watcher = gate.subscribe(), token = run.get_token()]() mutable {
        (void)watcher.read();
        return watcher.wait_changed(token);
      });
  // The stop may come before or during the wait; both end Cancelled, as nothing was written after
  // the subscription.
  run.request_stop();
  ASSERT_EQ(waiting.wait_for(kHangLimit), std::future_status::ready);
  EXPECT_THAT(waiting.get(), HasError(rt::WaitError::Cancelled));
}

TEST(PauseGate, ReleasingTheLastHandleClosesTheGateForEveryWaiter) {
  auto gate = std::make_optional<PauseGate>();
  gate->pause_if_running(std::string(kUser));
  auto second = std::make_optional<PauseGate>(*gate);
  auto wait = [&] {
    // The task holds a watcher and no gate handle, so it does not keep the gate open. Both waiters
    // must be started before gate is reset, since subscribe goes through it.
    return std::async(std::launch::async, [watcher = gate->subscribe()]() mutable {
      (void)watcher.read();
      return watcher.wait_changed({});
    });
  };
  auto first_waiter = wait();
  auto second_waiter = wait();
  gate.reset();
  // One handle is left: the waiters keep waiting.
  EXPECT_EQ(first_waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  second.reset();
  ASSERT_EQ(first_waiter.wait_for(kHangLimit), std::future_status::ready);
  ASSERT_EQ(second_waiter.wait_for(kHangLimit), std::future_status::ready);
  EXPECT_THAT(first_waiter.get(), HasError(rt::WaitError::Closed));
  EXPECT_THAT(second_waiter.get(), HasError(rt::WaitError::Closed));
}

TEST(PauseGate, ConcurrentPausesLetExactlyOneWin) {
  // The outcome depends on thread timing, so the race is repeated.
  for (int round = 0; round < 50; ++round) {
    PauseGate gate;
    auto watcher = gate.subscribe();
    std::promise<void> start;
    std::shared_future<void> go = start.get_future().share();
    auto pause = [&](std::string reason) {
      // Each task has its own copy of the handle to the one gate, and both wait on the same shared
      // future until the start.
      return std::async(std::launch::async, [gate, go, reason]() mutable {
        go.wait();
        return gate.pause_if_running(reason);
      });
    };
    auto a = pause("a");
    auto b = pause("b");
    start.set_value();
    const bool a_won = a.get();
    const bool b_won = b.get();
    // Two unequal booleans mean exactly one call stored its reason.
    ASSERT_NE(a_won, b_won);
    EXPECT_EQ(gate.pause_reason(), Reason(a_won ? "a" : "b"));
    EXPECT_THAT(watcher.wait_changed(stopped_token()), IsOkAndHolds(gate.pause_reason()));
    EXPECT_FALSE(changed_since(watcher));  // one change only
  }
}

}  // namespace
