/*
 * Exercises the channel through its public handles: order, backpressure, closing from either end
 * and concurrent producers. Calls expected to block run in std::async, so their result comes back
 * through a future that can be waited on with a limit. A handle is dropped early by moving it into
 * a local of an inner block, whose end releases it.
 */
#include "base/runtime/channel.h"

#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/blocking_waits.h"
#include "testing/matchers.h"

namespace {

namespace rt = tolvar::base::runtime;
using tolvar::testing::HasError;
using tolvar::testing::IsOk;
using tolvar::testing::IsOkAndHolds;

using tolvar::testing::kHangLimit;

// The source is destroyed on return, but the token shares its stop state and still reports the
// stop.
std::stop_token stopped_token() {
  std::stop_source source;
  source.request_stop();
  return source.get_token();
}

TEST(Channel, DeliversItemsInOrderThenEndOfStream) {
  auto [tx, rx] = rt::make_channel<int>(4);
  for (int i = 1; i <= 3; ++i)
    ASSERT_THAT(tx.send(i), IsOk());
  { auto dropped = std::move(tx); }
  // recv has no default token, so a source that is never stopped supplies one.
  std::stop_source never;
  EXPECT_THAT(rx.recv(never.get_token()), IsOkAndHolds(1));
  EXPECT_THAT(rx.recv(never.get_token()), IsOkAndHolds(2));
  EXPECT_THAT(rx.recv(never.get_token()), IsOkAndHolds(3));
  EXPECT_THAT(rx.recv(never.get_token()), HasError(rt::WaitError::Closed));
}

// A full channel makes the sender wait: with the token already stopped, the send that would have to wait
// is refused while the sends that find room go through; a waiting send resumes once an item is taken.
TEST(Channel, SenderWaitsWhileFullAndResumesAfterReceive) {
  auto [tx, rx] = rt::make_channel<int>(2);
  EXPECT_THAT(tx.send(1, stopped_token()), IsOk());
  EXPECT_THAT(tx.send(2, stopped_token()), IsOk());
  // With capacity 2 the first two sends find 0 and 1 items queued; this one finds 2 and would have
  // to wait, so the stopped token refuses it. The 99 is dropped and must not turn up below.
  EXPECT_THAT(tx.send(99, stopped_token()), HasError(rt::WaitError::Cancelled));

  // Captures a reference to the same handle, not a copy, so the sender count stays at one.
  auto blocked = std::async(std::launch::async, [&tx = tx] { return tx.send(3); });
  std::stop_source never;
  EXPECT_THAT(rx.recv(never.get_token()), IsOkAndHolds(1));
  ASSERT_EQ(blocked.wait_for(kHangLimit), std::future_status::ready);
  EXPECT_THAT(blocked.get(), IsOk());
  // By now the blocked send has returned, so 3 is certainly queued behind 2.
  EXPECT_THAT(rx.try_recv(), IsOkAndHolds(2));
  EXPECT_THAT(rx.try_recv(), IsOkAndHolds(3));
  EXPECT_THAT(rx.try_recv(), HasError(rt::TryRecvError::Empty));
}

TEST(Channel, ReceiverGoneFailsSendsAndWakesAWaitingSender) {
  auto [tx, rx] = rt::make_channel<int>(1);
  ASSERT_THAT(tx.send(1), IsOk());
  auto blocked = std::async(std::launch::async, [&tx = tx] { return tx.send(2); });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // most likely asleep in send by now
  { auto dropped = std::move(rx); }
  ASSERT_EQ(blocked.wait_for(kHangLimit), std::future_status::ready);
  // Dropping the receiver also empties the queue, yet the send must not use that room: it checks
  // for a live receiver before it pushes.
  EXPECT_THAT(blocked.get(), HasError(rt::WaitError::Closed));
  EXPECT_THAT(tx.send(3), HasError(rt::WaitError::Closed));
}

TEST(Channel, DroppingTheReceiverDestroysQueuedItems) {
  auto [tx, rx] = rt::make_channel<std::shared_ptr<int>>(4);
  auto item = std::make_shared<int>(7);
  std::weak_ptr<int> watch = item;
  ASSERT_THAT(tx.send(std::move(item)), IsOk());
  { auto dropped = std::move(rx); }
  // `tx` still holds the channel state, so the item was destroyed by the receiver's release and
  // not along with the state.
  EXPECT_TRUE(watch.expired());
}

TEST(Channel, EndOfStreamOnlyAfterTheLastSenderCopyIsGone) {
  auto [tx, rx] = rt::make_channel<int>(4);
  auto copy = tx;
  { auto dropped = std::move(tx); }
  // The copy raised the sender count to 2 and the drop lowered it to 1, hence Empty and not
  // Closed.
  EXPECT_THAT(rx.try_recv(), HasError(rt::TryRecvError::Empty));
  ASSERT_THAT(copy.send(5), IsOk());

  std::stop_source never;
  auto waiting = std::async(std::launch::async, [&rx = rx, token = never.get_token()]() mutable {
    std::vector<int> got;
    for (;;) {
      auto item = rx.recv(token);
      // Hands back the items together with the error that ended the loop, so both can be checked.
      if (!item) return std::pair(got, item.error());
      got.push_back(*item);
    }
  });
  // Lets the thread take the 5 and most likely fall asleep, so that dropping the last sender has
  // to wake it.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  { auto dropped = std::move(copy); }
  ASSERT_EQ(waiting.wait_for(kHangLimit), std::future_status::ready);
  auto [got, end] = waiting.get();
  EXPECT_THAT(got, ::testing::ElementsAre(5));
  EXPECT_EQ(end, rt::WaitError::Closed);
  EXPECT_THAT(rx.try_recv(), HasError(rt::TryRecvError::Closed));
}

// Several producers through a small channel: nothing lost or duplicated, each producer's items in its
// order, and the stream ends once they are all done.
TEST(Channel, ManyProducersThroughASmallChannel) {
  constexpr int kProducers = 4;
  constexpr int kItems = 500;
  // 4 producers send 500 items each through 8 slots, so they have to wait whenever the receiver
  // falls behind.
  auto [tx, rx] = rt::make_channel<std::pair<int, int>>(8);
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each thread owns its copy of the sender, which goes when the thread ends. The original is
    // dropped before the receive loop; otherwise the count would never reach zero and the loop
    // would not end.
    producers.emplace_back([p, sender = tx]() mutable {
      for (int i = 0; i < kItems; ++i)
        ASSERT_THAT(sender.send({p, i}), IsOk());
    });
  }
  { auto dropped = std::move(tx); }
  std::vector<int> next(kProducers, 0);
  std::stop_source never;
  for (;;) {
    auto item = rx.recv(never.get_token());
    if (!item) {
      EXPECT_EQ(item.error(), rt::WaitError::Closed);
      break;
    }
    auto [p, i] = *item;
    // next[p] is the number due from producer p: after 0 and 1 it is 2, so a 3 (loss) or another 1
    // (duplicate) fails here.
    ASSERT_EQ(i, next[static_cast<std::size_t>(p)]) << "producer " << p;
    ++next[static_cast<std::size_t>(p)];
  }
  EXPECT_THAT(next, ::testing::Each(kItems));
}

}  // namespace
