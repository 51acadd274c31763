/*
 * Checks how a ChatStream delivers items in order, ends, and lets go of its source, for streams
 * fed through a channel, by a spawned thread or by a puller. Small text deltas serve as items, so
 * a read can be compared with a plain string. The tests with threads rely on the stream's
 * destructor joining its producer, which is why counters captured by reference are declared before
 * the streams.
 */
#include "providers/chat_provider.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using tolvar::providers::ChatStream;
using tolvar::providers::StreamEvent;
using tolvar::providers::StreamItem;
namespace event = tolvar::providers::event;

StreamItem text_delta(std::string t) {
  return StreamItem(StreamEvent(event::TextDelta{std::move(t)}));
}

// Dereferences without a check, so use it only where a text delta must arrive; test for the end of
// a stream with has_value() instead.
std::string text_of(const std::optional<StreamItem>& item) {
  return std::get<event::TextDelta>(std::get<StreamEvent>(*item)).text;
}

TEST(ChatStream, FedThroughItsChannel) {
  auto [sender, receiver] = tolvar::providers::make_stream_channel();
  ChatStream stream(std::move(receiver));
  ASSERT_TRUE(sender.send(text_delta("a")));
  ASSERT_TRUE(sender.send(text_delta("b")));
  { auto gone = std::move(sender); }
  // The sender died with the block above, yet both buffered items are still delivered before the
  // end shows.
  EXPECT_EQ(text_of(stream.next()), "a");
  EXPECT_EQ(text_of(stream.next()), "b");
  EXPECT_FALSE(stream.next().has_value());
}

TEST(ChatStream, SpawnedProducerEndsTheStreamWhenItReturns) {
  ChatStream stream = ChatStream::spawn([](auto sender, std::stop_token) {
    for (int i = 0; i < 300; ++i)  // more than the channel holds: the producer waits for the reader
      if (!sender.send(text_delta(std::to_string(i)))) return;
  });
  // With 256 slots for 300 items, the producer can finish only if these reads free slots;
  // comparing numbers catches a lost or reordered item.
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(text_of(stream.next()), std::to_string(i));
  EXPECT_FALSE(stream.next().has_value());
}

TEST(ChatStream, DroppingStopsAWaitingProducerAndAFullOne) {
  std::atomic<int> ended{0};
  {
    ChatStream waiting = ChatStream::spawn([&](auto, std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any cv;
      std::unique_lock lock(mutex);
      // The predicate is never true, so only the stop request made while the stream closes can end
      // this wait.
      cv.wait(lock, stop, [] { return false; });  // like a transfer waiting for its peer
      ++ended;
    });
    ChatStream full = ChatStream::spawn([&](auto sender, std::stop_token) {
      // This loop ignores its stop token and ends only when a send fails, so it depends on the
      // receiver being dropped before the join.
      while (sender.send(text_delta("x"))) {
      }
      ++ended;
    });
  }
  // The destructors joined both producers.
  EXPECT_EQ(ended.load(), 2);
}

TEST(ChatStream, MovedFromStreamHasEnded) {
  ChatStream first =
      ChatStream::spawn([](auto sender, std::stop_token) { (void)sender.send(text_delta("a")); });
  ChatStream second = std::move(first);
  EXPECT_FALSE(first.next().has_value());  // NOLINT: the moved-from state is part of the contract
  EXPECT_EQ(text_of(second.next()), "a");
  ChatStream third = ChatStream::spawn([](auto, std::stop_token) {});
  // The assignment closes third's own producer, then takes over second's stream, whose single item
  // was already read.
  third = std::move(second);
  EXPECT_FALSE(third.next().has_value());
}

TEST(ChatStream, WaitEndsWhenTheReadersTokenStops) {
  auto [sender, receiver] = tolvar::providers::make_stream_channel();
  ChatStream stream(std::move(receiver));
  // The sender stays alive and sends nothing, so without the stopped token the read would wait
  // forever.
  std::stop_source reader;
  reader.request_stop();
  EXPECT_FALSE(stream.next(reader.get_token()).has_value());
}

// A pulled stream runs its puller on the reader's thread, only when the reader has taken every item of
// the last pull, and not after it said the stream is over; dropping the stream drops the puller.
TEST(ChatStream, PulledOnTheReadersThreadAsItReads) {
  struct Puller {
    int* pulls;
    bool* dropped;
    std::thread::id* thread;
    ~Puller() {
      if (dropped) *dropped = true;
    }
    Puller(int* p, bool* d, std::thread::id* t) : pulls(p), dropped(d), thread(t) {}
    // Clears the source's dropped pointer, so destroying a moved-from puller on its way into the
    // stream does not count as a drop.
    Puller(Puller&& other) noexcept
        : pulls(other.pulls), dropped(std::exchange(other.dropped, nullptr)), thread(other.thread) {}
    bool operator()(std::vector<StreamItem>& out, std::stop_token) {
      *thread = std::this_thread::get_id();
      ++*pulls;
      out.push_back(text_delta(std::to_string(*pulls) + "a"));
      out.push_back(text_delta(std::to_string(*pulls) + "b"));
      // The second pull answers false although it appended two items; those must still be read
      // before the stream ends.
      return *pulls < 2;
    }
  };
  int pulls = 0;
  bool dropped = false;
  std::thread::id thread;
  {
    ChatStream stream = ChatStream::pulled(Puller(&pulls, &dropped, &thread));
    EXPECT_EQ(pulls, 0);
    EXPECT_EQ(text_of(stream.next()), "1a");
    EXPECT_EQ(thread, std::this_thread::get_id());
    EXPECT_EQ(text_of(stream.next()), "1b");
    EXPECT_EQ(pulls, 1);
    EXPECT_EQ(text_of(stream.next()), "2a");
    EXPECT_EQ(text_of(stream.next()), "2b");
    EXPECT_FALSE(stream.next().has_value());
    // Reading again after the end must not run the puller a third time.
    EXPECT_FALSE(stream.next().has_value());
    EXPECT_EQ(pulls, 2);
    EXPECT_FALSE(dropped);
    ChatStream moved = std::move(stream);
    EXPECT_FALSE(stream.next().has_value());  // NOLINT: the moved-from state is part of the contract
  }
  EXPECT_TRUE(dropped);
}

TEST(ChatStream, APulledStreamAsksNothingOfAReaderThatGaveUp) {
  int pulls = 0;
  ChatStream stream = ChatStream::pulled([&](std::vector<StreamItem>& out, std::stop_token) {
    ++pulls;
    out.push_back(text_delta("x"));
    return true;
  });
  std::stop_source reader;
  reader.request_stop();
  EXPECT_FALSE(stream.next(reader.get_token()).has_value());
  EXPECT_EQ(pulls, 0);
  // The refused read did not end the stream: a later read with a token that never stops pulls as
  // usual.
  EXPECT_EQ(text_of(stream.next()), "x");
}

}  // namespace
