/*
 * Exercises the hub's delivery, channel ownership, backlog limit, wake-ups, closing and threading,
 * and then the framing of multi-line data. The tests play the loop's part themselves: they attach
 * streams, take what is queued and report it written, mostly through take_for(). Expected frames
 * are spelled out byte for byte where the order or format matters.
 */
#include "app/host/event_hub.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/host/event_frames.h"

namespace {

using tolvar::app::host::ChannelSender;
using tolvar::app::host::EventHub;
using tolvar::app::host::kStreamOpened;
using tolvar::app::host::WindowLabel;

// What the hub handed out for `window` (frames in order), marking the bytes written as the loop does.
std::string take_for(EventHub& hub, WindowLabel window) {
  std::string bytes;
  // Every window's queue is emptied and credited here, but the bytes of windows other than the
  // requested one are discarded.
  for (EventHub::Pending& pending : hub.take_all()) {
    hub.written(pending.window, pending.stream, pending.bytes.size());
    if (pending.window == window) bytes += pending.bytes;
  }
  return bytes;
}

TEST(EventHub, EventsReachOnlyTheWindowsTheyAreFor) {
  auto hub = EventHub::create(1 << 20);
  hub->attach_stream(WindowLabel::Main);
  hub->attach_stream(WindowLabel::Hud);
  // Also discards the Hud's opening comment, so the take below sees only the frames emitted after
  // this point.
  ASSERT_EQ(take_for(*hub, WindowLabel::Main), kStreamOpened);

  hub->emit("estop", R"({"latched":true})");
  hub->emit_to(WindowLabel::Hud, "run-status", R"({"step":1})");
  ChannelSender channel = hub->open_channel(WindowLabel::Main, 4);
  EXPECT_TRUE(channel.send(R"({"type":"run_started"})"));

  // Entries come in the order of kWindowLabels; within one entry, application events and channel
  // messages share a queue and keep their emission order.
  auto pending = hub->take_all();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].window, WindowLabel::Main);
  EXPECT_EQ(pending[0].bytes,
            "event: app\ndata: {\"event\":\"estop\",\"payload\":{\"latched\":true}}\n\n"
            "event: channel\ndata: {\"channel\":4,\"message\":{\"type\":\"run_started\"}}\n\n");
  EXPECT_EQ(pending[1].window, WindowLabel::Hud);
  EXPECT_EQ(pending[1].bytes,
            "event: app\ndata: {\"event\":\"estop\",\"payload\":{\"latched\":true}}\n\n"
            "event: app\ndata: {\"event\":\"run-status\",\"payload\":{\"step\":1}}\n\n");
}

TEST(EventHub, WhatIsEmittedWithoutAStreamIsDropped) {
  auto hub = EventHub::create(1 << 20);
  // A channel belongs to a window, not to a stream: it can be opened before any stream exists and
  // starts working once one is attached.
  ChannelSender channel = hub->open_channel(WindowLabel::Main, 1);
  EXPECT_FALSE(channel.send("1"));
  hub->emit("estop", "{}");

  hub->attach_stream(WindowLabel::Main);
  EXPECT_EQ(take_for(*hub, WindowLabel::Main), kStreamOpened);
  EXPECT_TRUE(channel.send("2"));
  EXPECT_EQ(take_for(*hub, WindowLabel::Main), "event: channel\ndata: {\"channel\":1,\"message\":2}\n\n");
}

// A reloaded page numbers its channels from 1 again; a run of the page before must not feed the new
// page's channel of the same number.
TEST(EventHub, ReopeningAChannelNumberCutsOffTheEarlierSender) {
  auto hub = EventHub::create(1 << 20);
  hub->attach_stream(WindowLabel::Main);
  hub->attach_stream(WindowLabel::Hud);
  ChannelSender earlier = hub->open_channel(WindowLabel::Main, 1);
  // Ownership is keyed by window and number together, so the Hud's channel 1 does not disturb
  // Main's.
  ChannelSender hud = hub->open_channel(WindowLabel::Hud, 1);
  ChannelSender later = hub->open_channel(WindowLabel::Main, 1);

  EXPECT_FALSE(earlier.send(R"("old run")"));
  EXPECT_TRUE(later.send(R"("new run")"));
  EXPECT_TRUE(hud.send(R"("hud")"));
  EXPECT_THAT(take_for(*hub, WindowLabel::Main), ::testing::Not(::testing::HasSubstr("old run")));

  // Letting the later sender go frees the number; the earlier one stays cut off.
  later = ChannelSender();
  // With the entry erased, the lookup finds nothing; the earlier registration does not get the
  // number back.
  EXPECT_FALSE(earlier.send(R"("old run")"));
}

TEST(EventHub, AWindowThatDoesNotReadLosesItsStreamNotMemory) {
  constexpr std::size_t kLimit = 4096;
  auto hub = EventHub::create(kLimit);
  std::uint64_t stream = hub->attach_stream(WindowLabel::Main);
  hub->attach_stream(WindowLabel::Hud);
  ChannelSender channel = hub->open_channel(WindowLabel::Main, 1);
  // The message is 502 bytes with its quotes and its channel frame 549, so at most seven frames
  // (3843 bytes) fit under 4096; an eighth would make 4392. The opening comment takes a share as
  // well.
  const std::string message = fmt::format(R"("{}")", std::string(500, 'x'));

  int sent = 0;
  // The send that ends this loop is the one that sets the overflow flag.
  while (channel.send(message)) {
    ++sent;
    ASSERT_LE(hub->backlog(WindowLabel::Main), kLimit);
    // Stops the loop if the limit were never enforced.
    ASSERT_LT(sent, 100);
  }
  EXPECT_GT(sent, 5);
  // The queue is empty again by now, so it is the flag, not the size, that refuses this message.
  EXPECT_FALSE(channel.send(message)) << "stays refused until the window opens a new stream";

  auto pending = hub->take_all();
  // The Hud's opening comment is still waiting too, so more than one entry may come back.
  ASSERT_GE(pending.size(), 1u);
  EXPECT_EQ(pending[0].window, WindowLabel::Main);
  EXPECT_TRUE(pending[0].overflowed);
  EXPECT_EQ(pending[0].bytes, "") << "what waited was let go";

  // The other window is untouched, and a new stream of the window starts afresh.
  hub->emit_to(WindowLabel::Hud, "run-status", "{}");
  EXPECT_THAT(take_for(*hub, WindowLabel::Hud), ::testing::HasSubstr("run-status"));
  hub->detach_stream(WindowLabel::Main, stream);
  hub->attach_stream(WindowLabel::Main);
  // The channel's registration outlived the overflow and the change of stream, so the same sender
  // works again.
  EXPECT_TRUE(channel.send(message));
}

TEST(EventHub, WrittenBytesMakeRoomAgain) {
  constexpr std::size_t kLimit = 1024;
  auto hub = EventHub::create(kLimit);
  hub->attach_stream(WindowLabel::Main);
  ChannelSender channel = hub->open_channel(WindowLabel::Main, 1);
  // Each frame is 349 bytes, so without credit from written() at most two would fit in 1024 (698
  // bytes; a third makes 1047).
  const std::string message = fmt::format(R"("{}")", std::string(300, 'y'));
  // Far more than the limit passes when the loop keeps writing it out.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(channel.send(message)) << i;
    take_for(*hub, WindowLabel::Main);
    ASSERT_EQ(hub->backlog(WindowLabel::Main), 0u);
  }
}

TEST(EventHub, WakesTheLoopOncePerBatch) {
  auto hub = EventHub::create(1 << 20);
  int wakes = 0;
  hub->set_waker([&] { ++wakes; });
  // Attaching queues the opening comment without calling the waker; taking it here leaves nothing
  // waiting before the count starts.
  hub->attach_stream(WindowLabel::Main);
  take_for(*hub, WindowLabel::Main);

  hub->emit("a", "1");
  hub->emit("b", "2");
  // The second emit finds the wake-up still pending; only a take re-arms it.
  EXPECT_EQ(wakes, 1);
  take_for(*hub, WindowLabel::Main);
  hub->emit("c", "3");
  EXPECT_EQ(wakes, 2);
}

TEST(EventHub, NothingPassesAfterClose) {
  auto hub = EventHub::create(1 << 20);
  hub->attach_stream(WindowLabel::Main);
  ChannelSender channel = hub->open_channel(WindowLabel::Main, 1);
  hub->close();
  // Closing cleared the channel map, so the sender's lookup already fails.
  EXPECT_FALSE(channel.send("1"));
  hub->emit("estop", "{}");
  EXPECT_TRUE(hub->take_all().empty());
  EXPECT_EQ(hub->attach_stream(WindowLabel::Main), 0u);

  // A sender may outlive its hub.
  hub.reset();
  // The registration holds only a weak pointer, which can no longer be locked, so the send returns
  // false without touching the hub.
  EXPECT_FALSE(channel.send("2"));
}

// Runs send from several threads while the loop takes and writes; each channel's messages must come
// out complete and in the order they were sent.
TEST(EventHub, ChannelsKeepTheirOrderAcrossThreads) {
  constexpr int kSenders = 4;
  constexpr int kMessages = 2000;
  // Room for 64 MiB, while the 8000 frames of at most 51 bytes come to about 400 KB, so no send is
  // refused for lack of space however slowly the loop takes.
  auto hub = EventHub::create(std::size_t{64} << 20);
  hub->attach_stream(WindowLabel::Main);

  std::atomic<int> done{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    // The index is captured by value because the loop variable changes while the threads run; each
    // thread needs its own channel number, or a later open would cut off an earlier sender.
    senders.emplace_back([&, s] {
      ChannelSender channel = hub->open_channel(WindowLabel::Main, static_cast<std::uint64_t>(s + 1));
      for (int i = 0; i < kMessages; ++i) {
        if (!channel.send(std::to_string(i))) {
          ADD_FAILURE() << "message " << i << " of channel " << s + 1 << " refused";
          break;
        }
      }
      // Reached after a refused message as well, so the taking loop below still ends.
      done.fetch_add(1);
    });
  }
  std::string received;
  while (done.load() < kSenders)
    received += take_for(*hub, WindowLabel::Main);
  for (std::thread& sender : senders)
    sender.join();
  // Picks up frames queued between the last take in the loop and the final increment of the
  // counter.
  received += take_for(*hub, WindowLabel::Main);

  std::vector<int> next(kSenders, 0);
  std::size_t at = received.find("event: channel");
  while (at != std::string::npos) {
    int channel = 0;
    int seq = 0;
    ASSERT_EQ(std::sscanf(received.c_str() + at, "event: channel\ndata: {\"channel\":%d,\"message\":%d}",
                          &channel, &seq),
              2);
    // Channels may interleave freely, so each has its own counter; a lost, repeated or reordered
    // message shows as a mismatch.
    ASSERT_EQ(seq, next[channel - 1]) << "channel " << channel;
    ++next[channel - 1];
    at = received.find("event: channel", at + 1);
  }
  EXPECT_THAT(next, ::testing::Each(kMessages));
}

TEST(EventFrames, EveryLineOfTheDataBecomesADataField) {
  struct Case {
    std::string_view data;
    std::string_view frame;
  };
  // A CR LF pair counts as one break, while a lone CR or LF counts as one each: "1\r\n2\r3" gives
  // three data lines. Empty data still gets one line, and a trailing newline adds an empty one.
  const Case cases[] = {
      {"{}", "event: app\ndata: {}\n\n"},
      {"", "event: app\ndata: \n\n"},
      {"{\n\"a\": 1\n}", "event: app\ndata: {\ndata: \"a\": 1\ndata: }\n\n"},
      {"1\r\n2\r3", "event: app\ndata: 1\ndata: 2\ndata: 3\n\n"},
      {"1\n", "event: app\ndata: 1\ndata: \n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(tolvar::app::host::event_frame("app", c.data), c.frame);
  }
}

}  // namespace
