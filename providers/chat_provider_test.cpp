#include "providers/chat_provider.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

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

std::string text_of(const std::optional<StreamItem>& item) {
  return std::get<event::TextDelta>(std::get<StreamEvent>(*item)).text;
}

TEST(ChatStream, FedThroughItsChannel) {
  auto [sender, receiver] = tolvar::providers::make_stream_channel();
  ChatStream stream(std::move(receiver));
  ASSERT_TRUE(sender.send(text_delta("a")));
  ASSERT_TRUE(sender.send(text_delta("b")));
  { auto gone = std::move(sender); }
  EXPECT_EQ(text_of(stream.next()), "a");
  EXPECT_EQ(text_of(stream.next()), "b");
  EXPECT_FALSE(stream.next().has_value());
}

TEST(ChatStream, SpawnedProducerEndsTheStreamWhenItReturns) {
  ChatStream stream = ChatStream::spawn([](auto sender, std::stop_token) {
    for (int i = 0; i < 300; ++i)  // more than the channel holds: the producer waits for the reader
      if (!sender.send(text_delta(std::to_string(i)))) return;
  });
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
      cv.wait(lock, stop, [] { return false; });  // like a transfer waiting for its peer
      ++ended;
    });
    ChatStream full = ChatStream::spawn([&](auto sender, std::stop_token) {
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
  third = std::move(second);
  EXPECT_FALSE(third.next().has_value());
}

TEST(ChatStream, WaitEndsWhenTheReadersTokenStops) {
  auto [sender, receiver] = tolvar::providers::make_stream_channel();
  ChatStream stream(std::move(receiver));
  std::stop_source reader;
  reader.request_stop();
  EXPECT_FALSE(stream.next(reader.get_token()).has_value());
}

}  // namespace
