#include "agent-core/pause_check.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "testing/agent_fakes.h"

namespace tolvar::agent_core {
namespace {

using namespace std::chrono_literals;
namespace ae = records::agent_event;

class PauseWait : public ::testing::Test {
 protected:
  PauseWait() { config.shared.estop_latch = latch; }

  /// pause_wait on a thread of its own.
  std::future<PauseAnswer> start() {
    return std::async(std::launch::async, [this] { return pause_wait(config, stop.get_token(), sink); });
  }

  std::shared_ptr<approvals::EStopLatch> latch = approvals::new_estop_latch();
  AgentConfig config;
  std::stop_source stop;
  testing::RecordingEventSink sink;
};

TEST_F(PauseWait, AnswersAtOnceWhenNotPaused) {
  struct Case {
    const char* name;
    bool latched;
    bool stopped;
    PauseAnswer expected;
  };
  const Case cases[] = {
      {"running", false, false, PauseAnswer::GoOn},
      {"stopped", false, true, PauseAnswer::Cancelled},
      {"emergency stop", true, false, PauseAnswer::EStopped},
      {"both: the latch wins", true, true, PauseAnswer::EStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto latch = approvals::new_estop_latch();
    if (c.latched) latch->latch_estop();
    config.shared.estop_latch = latch;
    std::stop_source source;
    if (c.stopped) source.request_stop();
    // A paused gate is looked at only after the stops, so it changes none of these answers.
    config.tool_context.pause.replace_pause_reason(
        c.expected == PauseAnswer::GoOn ? std::nullopt : std::optional<std::string>("Paused by the user"));
    EXPECT_EQ(pause_wait(config, source.get_token(), sink), c.expected);
  }
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(PauseWait, ReportsOnePauseAndTheResumption) {
  config.tool_context.pause.replace_pause_reason("Paused by the user");
  auto answer = start();
  ASSERT_TRUE(sink.wait_for_event<ae::Paused>());
  config.tool_context.pause.replace_pause_reason("Taken over by the user");
  config.tool_context.pause.replace_pause_reason("Taken over by the user");
  EXPECT_EQ(answer.wait_for(20ms), std::future_status::timeout);
  config.tool_context.pause.replace_pause_reason(std::nullopt);

  EXPECT_EQ(answer.get(), PauseAnswer::GoOn);
  EXPECT_EQ(sink.events(),
            (std::vector<records::AgentEvent>{ae::Paused{"Paused by the user"}, ae::Resumed{}}));
}

TEST_F(PauseWait, AStopEndsThePauseWithoutResuming) {
  config.tool_context.pause.replace_pause_reason("Paused by the user");
  auto answer = start();
  ASSERT_TRUE(sink.wait_for_event<ae::Paused>());
  stop.request_stop();
  EXPECT_EQ(answer.get(), PauseAnswer::Cancelled);
  EXPECT_EQ(sink.events(), (std::vector<records::AgentEvent>{ae::Paused{"Paused by the user"}}));
}

// The emergency stop cancels the run's token (linked to it) with the latch set; resuming is refused
// meanwhile, so the run ends e_stopped without `resumed`.
TEST_F(PauseWait, AnEmergencyStopEndsThePause) {
  config.tool_context.pause.replace_pause_reason("Paused by the user");
  std::stop_source linked;
  std::stop_callback forward(latch->current_run_token(), [&] { linked.request_stop(); });
  auto answer = std::async(std::launch::async, [&] { return pause_wait(config, linked.get_token(), sink); });
  ASSERT_TRUE(sink.wait_for_event<ae::Paused>());
  latch->latch_estop();
  EXPECT_EQ(answer.get(), PauseAnswer::EStopped);
  EXPECT_EQ(sink.events().size(), 1u);
}

// Stopped while resuming: the resumption is still reported, then the stop wins.
TEST_F(PauseWait, ChecksTheStopsAgainAfterResuming) {
  config.tool_context.pause.replace_pause_reason("Paused by the user");
  auto answer = start();
  ASSERT_TRUE(sink.wait_for_event<ae::Paused>());
  latch->latch_estop();  // not linked here: the wait goes on until the gate is cleared
  config.tool_context.pause.replace_pause_reason(std::nullopt);
  EXPECT_EQ(answer.get(), PauseAnswer::EStopped);
  EXPECT_EQ(sink.events(),
            (std::vector<records::AgentEvent>{ae::Paused{"Paused by the user"}, ae::Resumed{}}));
}

}  // namespace
}  // namespace tolvar::agent_core
