/*
 * Exercises a one-shot slot from both ends: a value handed over, a receive that blocks until the
 * sender acts, and either handle dropped early. A handle is dropped by moving it into a local that
 * dies with its scope. Weak pointers show when an undelivered value is destroyed.
 */
#include "base/runtime/oneshot.h"

#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/blocking_waits.h"
#include "testing/matchers.h"

namespace {

namespace rt = tolvar::base::runtime;
using tolvar::testing::HasError;
using tolvar::testing::IsOk;
using tolvar::testing::IsOkAndHolds;

using tolvar::testing::kHangLimit;

TEST(Oneshot, HandsOverOneValueOnce) {
  auto [tx, rx] = rt::make_oneshot<std::string>();
  ASSERT_THAT(tx.send("approve_once"), IsOk());
  std::stop_source never;
  EXPECT_THAT(rx.recv(never.get_token()), IsOkAndHolds("approve_once"));
  // The first recv emptied the slot but left sender_done set, so this one returns at once instead
  // of blocking.
  EXPECT_THAT(rx.recv(never.get_token()), HasError(rt::WaitError::Closed));
}

// An answer already there is taken even when the token stopped at the same time.
TEST(Oneshot, ValueAlreadySentWinsOverAStoppedToken) {
  auto [tx, rx] = rt::make_oneshot<int>();
  ASSERT_THAT(tx.send(1), IsOk());
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_THAT(rx.recv(stopped.get_token()), IsOkAndHolds(1));
}

TEST(Oneshot, WaitingReceiverWakesForTheValueOrTheDroppedSender) {
  struct Case {
    const char* name;
    bool send;
  };
  for (const Case& c : {Case{"value sent", true}, Case{"sender dropped", false}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = rt::make_oneshot<int>();
    std::stop_source never;
    auto waiting =
        std::async(std::launch::async, [&rx = rx, token = never.get_token()] { return rx.recv(token); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // most likely asleep in recv by now
    if (c.send) {
      ASSERT_THAT(tx.send(42), IsOk());
    } else {
      // The local's destructor sets sender_done with no value stored, then notifies; the emptied
      // tx later releases nothing.
      auto dropped = std::move(tx);
    }
    ASSERT_EQ(waiting.wait_for(kHangLimit), std::future_status::ready);
    if (c.send)
      EXPECT_THAT(waiting.get(), IsOkAndHolds(42));
    else
      EXPECT_THAT(waiting.get(), HasError(rt::WaitError::Closed));
  }
}

TEST(Oneshot, SendToAGoneReceiverFailsAndDropsTheValue) {
  auto [tx, rx] = rt::make_oneshot<std::shared_ptr<int>>();
  { auto dropped = std::move(rx); }
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = value;
  // The value lives only in send's parameter here: the failed send never stores it in the slot, so
  // it dies with the call.
  EXPECT_THAT(tx.send(std::move(value)), HasError(rt::WaitError::Closed));
  EXPECT_TRUE(watch.expired());
}

TEST(Oneshot, ReceiverDroppedAfterSendDestroysTheValue) {
  auto [tx, rx] = rt::make_oneshot<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = value;
  ASSERT_THAT(tx.send(std::move(value)), IsOk());
  { auto dropped = std::move(rx); }
  // The slot's value is swapped out and destroyed as the receiver goes, not when tx leaves scope.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
