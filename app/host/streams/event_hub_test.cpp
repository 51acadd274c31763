#include "app/host/streams/event_hub.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/host/streams/event_frames.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tolvar::app::host::ChannelSender;
using tolvar::app::host::EventHub;
using tolvar::app::host::kStreamOpened;
using tolvar::app::host::StreamId;
using tolvar::app::host::WindowLabel;

// What the hub handed out for `stream` (frames in order), marking the bytes written as the loop does.
std::string take_for(EventHub& hub, StreamId stream) {
  std::string bytes;
  for (EventHub::Pending& pending : hub.take_all()) {
    for (const std::string& piece : pending.pieces) {
      hub.written(pending.stream, piece.size());
      if (pending.stream == stream) bytes += piece;
    }
  }
  return bytes;
}

// Application events reach every page of the windows they are for; a channel's messages only the page
// whose call opened it, even beside another page of the same window.
TEST(EventHub, EventsReachThePagesTheyAreFor) {
  auto hub = EventHub::create(1 << 20);
  const StreamId first_tab = hub->attach_stream(WindowLabel::Main);
  const StreamId other_tab = hub->attach_stream(WindowLabel::Main);
  const StreamId hud = hub->attach_stream(WindowLabel::Hud);
  ASSERT_EQ(take_for(*hub, first_tab), kStreamOpened);

  hub->emit("estop", R"({"latched":true})");
  hub->emit_to(WindowLabel::Hud, "run-status", R"({"step":1})");
  ChannelSender channel = hub->open_channel(first_tab, 4);
  EXPECT_EQ(channel.stream(), first_tab);
  EXPECT_TRUE(channel.send(R"({"type":"run_started"})"));

  auto pending = hub->take_all();
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0].stream, first_tab);
  EXPECT_THAT(
      pending[0].pieces,
      ElementsAre("event: app\ndata: {\"event\":\"estop\",\"payload\":{\"latched\":true}}\n\n"
                  "event: channel\ndata: {\"channel\":4,\"message\":{\"type\":\"run_started\"}}\n\n"));
  EXPECT_EQ(pending[1].stream, other_tab);
  EXPECT_THAT(pending[1].pieces,
              ElementsAre("event: app\ndata: {\"event\":\"estop\",\"payload\":{\"latched\":true}}\n\n"));
  EXPECT_EQ(pending[2].stream, hud);
  EXPECT_THAT(pending[2].pieces,
              ElementsAre("event: app\ndata: {\"event\":\"estop\",\"payload\":{\"latched\":true}}\n\n"
                          "event: app\ndata: {\"event\":\"run-status\",\"payload\":{\"step\":1}}\n\n"));
}

// A channel belongs to its page's stream: once that stream has ended (the page was closed or
// reloaded) the channel reaches nothing, also after the window's next page opens its stream, and
// nothing of it is kept.
TEST(EventHub, AChannelEndsWithItsStream) {
  auto hub = EventHub::create(1 << 20);
  EXPECT_FALSE(hub->open_channel(0, 1).send("1")) << "a call that named no stream";
  const StreamId first = hub->attach_stream(WindowLabel::Main);
  ChannelSender channel = hub->open_channel(first, 1);
  EXPECT_TRUE(channel.open());
  EXPECT_EQ(hub->channel_count(), 1u);

  hub->detach_stream(first);
  EXPECT_EQ(hub->channel_count(), 0u);
  EXPECT_FALSE(channel.open());
  EXPECT_FALSE(channel.send("2"));
  const StreamId second = hub->attach_stream(WindowLabel::Main);
  EXPECT_FALSE(channel.send("3"));
  EXPECT_EQ(take_for(*hub, second), kStreamOpened);
  EXPECT_FALSE(hub->open_channel(first, 1).send("4")) << "a stream that has ended takes no channel";
  EXPECT_EQ(hub->channel_count(), 0u);
  EXPECT_EQ(hub->backlog(first), 0u);
}

// A page that numbers a channel again takes it over: the earlier sender's messages are dropped.
TEST(EventHub, ReopeningAChannelNumberCutsOffTheEarlierSender) {
  auto hub = EventHub::create(1 << 20);
  const StreamId first_tab = hub->attach_stream(WindowLabel::Main);
  const StreamId hud = hub->attach_stream(WindowLabel::Hud);
  ChannelSender earlier = hub->open_channel(first_tab, 1);
  ChannelSender hud_channel = hub->open_channel(hud, 1);
  ChannelSender later = hub->open_channel(first_tab, 1);

  EXPECT_FALSE(earlier.send(R"("old run")"));
  EXPECT_TRUE(later.send(R"("new run")"));
  EXPECT_TRUE(hud_channel.send(R"("hud")"));
  EXPECT_THAT(take_for(*hub, first_tab), ::testing::Not(::testing::HasSubstr("old run")));

  // Letting the later sender go frees the number; the earlier one stays cut off.
  later = ChannelSender();
  EXPECT_FALSE(earlier.send(R"("old run")"));
}

TEST(EventHub, APageThatDoesNotReadLosesItsStreamNotMemory) {
  constexpr std::size_t kLimit = 4096;
  auto hub = EventHub::create(kLimit);
  const StreamId stream = hub->attach_stream(WindowLabel::Main);
  const StreamId hud = hub->attach_stream(WindowLabel::Hud);
  ChannelSender channel = hub->open_channel(stream, 1);
  const std::string message = fmt::format(R"("{}")", std::string(500, 'x'));

  int sent = 0;
  while (channel.send(message)) {
    ++sent;
    ASSERT_LE(hub->backlog(stream), kLimit);
    ASSERT_LT(sent, 100);
  }
  EXPECT_GT(sent, 5);
  EXPECT_FALSE(channel.send(message)) << "stays refused";

  auto pending = hub->take_all();
  ASSERT_GE(pending.size(), 1u);
  EXPECT_EQ(pending[0].stream, stream);
  EXPECT_TRUE(pending[0].overflowed);
  EXPECT_THAT(pending[0].pieces, IsEmpty()) << "what waited was let go";

  // The other window is untouched, and the page's new stream starts afresh.
  hub->emit_to(WindowLabel::Hud, "run-status", "{}");
  EXPECT_THAT(take_for(*hub, hud), ::testing::HasSubstr("run-status"));
  hub->detach_stream(stream);
  const StreamId again = hub->attach_stream(WindowLabel::Main);
  EXPECT_TRUE(hub->open_channel(again, 1).send(message));
}

TEST(EventHub, WrittenBytesMakeRoomAgain) {
  constexpr std::size_t kLimit = 1024;
  auto hub = EventHub::create(kLimit);
  const StreamId stream = hub->attach_stream(WindowLabel::Main);
  ChannelSender channel = hub->open_channel(stream, 1);
  const std::string message = fmt::format(R"("{}")", std::string(300, 'y'));
  // Far more than the limit passes when the loop keeps writing it out.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(channel.send(message)) << i;
    take_for(*hub, stream);
    ASSERT_EQ(hub->backlog(stream), 0u);
  }
}

TEST(EventHub, WakesTheLoopOncePerBatch) {
  auto hub = EventHub::create(1 << 20);
  int wakes = 0;
  hub->set_waker([&] { ++wakes; });
  const StreamId stream = hub->attach_stream(WindowLabel::Main);
  take_for(*hub, stream);

  hub->emit("a", "1");
  hub->emit("b", "2");
  EXPECT_EQ(wakes, 1);
  take_for(*hub, stream);
  hub->emit("c", "3");
  EXPECT_EQ(wakes, 2);
}

TEST(EventHub, NothingPassesAfterClose) {
  auto hub = EventHub::create(1 << 20);
  ChannelSender channel = hub->open_channel(hub->attach_stream(WindowLabel::Main), 1);
  hub->close();
  EXPECT_FALSE(channel.send("1"));
  hub->emit("estop", "{}");
  EXPECT_TRUE(hub->take_all().empty());
  EXPECT_EQ(hub->attach_stream(WindowLabel::Main), 0u);

  // A sender may outlive its hub.
  hub.reset();
  EXPECT_FALSE(channel.send("2"));
}

// Runs send from several threads while the loop takes and writes; each channel's messages must come
// out complete and in the order they were sent.
TEST(EventHub, ChannelsKeepTheirOrderAcrossThreads) {
  constexpr int kSenders = 4;
  constexpr int kMessages = 2000;
  auto hub = EventHub::create(std::size_t{64} << 20);
  const StreamId stream = hub->attach_stream(WindowLabel::Main);

  std::atomic<int> done{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      ChannelSender channel = hub->open_channel(stream, static_cast<std::uint64_t>(s + 1));
      for (int i = 0; i < kMessages; ++i) {
        if (!channel.send(std::to_string(i))) {
          ADD_FAILURE() << "message " << i << " of channel " << s + 1 << " refused";
          break;
        }
      }
      done.fetch_add(1);
    });
  }
  std::string received;
  while (done.load() < kSenders)
    received += take_for(*hub, stream);
  for (std::thread& sender : senders)
    sender.join();
  received += take_for(*hub, stream);

  std::vector<int> next(kSenders, 0);
  std::size_t at = received.find("event: channel");
  while (at != std::string::npos) {
    int channel = 0;
    int seq = 0;
    ASSERT_EQ(std::sscanf(received.c_str() + at, "event: channel\ndata: {\"channel\":%d,\"message\":%d}",
                          &channel, &seq),
              2);
    ASSERT_EQ(seq, next[channel - 1]) << "channel " << channel;
    ++next[channel - 1];
    at = received.find("event: channel", at + 1);
  }
  EXPECT_THAT(next, ::testing::Each(kMessages));
}

// A channel's message is its frame whatever its size, and a delta is its text alone, quoted as JSON
// on one data line.
TEST(EventFrames, ChannelMessagesAndDeltas) {
  using tolvar::app::host::channel_frame;
  using tolvar::app::host::delta_frame;
  EXPECT_EQ(channel_frame(3, R"({"type":"resumed"})"),
            "event: channel\ndata: {\"channel\":3,\"message\":{\"type\":\"resumed\"}}\n\n");
  EXPECT_EQ(channel_frame(12, "{\r\n}"), "event: channel\ndata: {\"channel\":12,\"message\":{\ndata: }}\n\n");
  EXPECT_EQ(delta_frame(3, "Hel", false), "data: [3,\"Hel\"]\n\n");
  EXPECT_EQ(delta_frame(70, "a\r\nb\"\n", true), "data: [70,\"a\\r\\nb\\\"\\n\",1]\n\n");
}

// A long frame (a whole long answer) is handed on as a piece of its own, between the short frames
// before and after it, which are joined; the order is kept.
TEST(EventHub, ALongFrameIsHandedOnAsAPieceOfItsOwn) {
  auto hub = EventHub::create(1 << 24);
  const StreamId stream = hub->attach_stream(WindowLabel::Main);
  ChannelSender channel = hub->open_channel(stream, 2);
  const std::string long_message = R"({"text":")" + std::string(200'000, 'x') + "\"}";
  ASSERT_TRUE(channel.send_delta("a", false));
  ASSERT_TRUE(channel.send(long_message));
  ASSERT_TRUE(channel.send_delta("b", false));
  hub->emit("estop", "{}");
  auto pending = hub->take_all();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_THAT(pending[0].pieces,
              ElementsAre(std::string(kStreamOpened) + "data: [2,\"a\"]\n\n",
                          tolvar::app::host::channel_frame(2, long_message),
                          "data: [2,\"b\"]\n\nevent: app\ndata: {\"event\":\"estop\",\"payload\":{}}\n\n"));
  std::size_t size = 0;
  for (const std::string& piece : pending[0].pieces)
    size += piece.size();
  EXPECT_EQ(hub->backlog(stream), size);
}

TEST(EventFrames, EveryLineOfTheDataBecomesADataField) {
  struct Case {
    std::string_view data;
    std::string_view frame;
  };
  const Case cases[] = {
      {"{}", "event: app\ndata: {}\n\n"},
      {"", "event: app\ndata: \n\n"},
      {"{\n\"a\": 1\n}", "event: app\ndata: {\ndata: \"a\": 1\ndata: }\n\n"},
      {"1\r\n2\r3", "event: app\ndata: 1\ndata: 2\ndata: 3\n\n"},
      {"1\n", "event: app\ndata: 1\ndata: \n\n"},
      {"1\r", "event: app\ndata: 1\ndata: \n\n"},
      {"\r\r\n\n\r", "event: app\ndata: \ndata: \ndata: \ndata: \ndata: \n\n"},
      {"a\rb\rc\nd\r\ne", "event: app\ndata: a\ndata: b\ndata: c\ndata: d\ndata: e\n\n"},
      {"a\nb\nc\rd", "event: app\ndata: a\ndata: b\ndata: c\ndata: d\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(tolvar::app::host::event_frame("app", c.data), c.frame);
  }
}

}  // namespace
