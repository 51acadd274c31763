/*
 * Runs whole agent runs against scripted provider turns and checks what the host and the sink see,
 * in order. A journal plays both roles, so status reports, events and clean-up calls land in one
 * list of lines that a test compares as a whole. Other tests call the run directly and look at its
 * outcome, its stop tokens, the recorded requests and the new messages.
 */
#include "agent-core/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/agent_test_fixture.h"

namespace tolvar::agent_core::test {
namespace {

using namespace tolvar::testing;

using testing::done_item;
using testing::error_item;
using testing::text_item;
namespace ae = records::agent_event;
namespace ro = records::run_outcome;

/// The run task's host calls and the run's events in one sequence.
class Journal final : public RunHost, public RunEventSink {
 public:
  void send_event(records::AgentEvent event) override {
    std::string json = base::json::to_json(event);
    // Takes the first value of the JSON text as the event's name: the offset of 2 skips the colon
    // and the opening quote. In {"type":"run_started" the colon is at 7, so the name starts at 9
    // and ends before the next quote. This needs compact JSON with the type as its first field.
    auto type_start = json.find(':') + 2;
    lines.push_back("event " + json.substr(type_start, json.find('"', type_start) - type_start));
  }
  void emit_run_status(std::string_view run_id, bool running, std::uint32_t step,
                       std::optional<std::string> reason, bool computer) override {
    // A missing reason and a run without the computer tool are both written as "-", so each status
    // line keeps the same number of words.
    lines.push_back(fmt::format("status {} {} {} {} {}", run_id, running ? "running" : "idle", step,
                                reason.value_or("-"), computer ? "computer" : "-"));
  }
  void save_learned_caps(std::string_view caps_json) override {
    lines.push_back(fmt::format("save {}", caps_json));
  }
  void remove_run(std::string_view run_id) override { lines.push_back(fmt::format("remove {}", run_id)); }
  void touch_activity() override { lines.push_back("touch"); }
  void refresh_key_info() override { lines.push_back("refresh"); }

  std::vector<std::string> lines;
};

class RunTaskTest : public AgentFixture {
 protected:
  // Copies the fixture's config when called, so a test must change its limits before this call.
  RunTask task(std::vector<records::Message> history = {user_message("hello")}) {
    return RunTask{.identity = identity,
                   .config = config,
                   .history = std::move(history),
                   .run_token = run_stop.get_token(),
                   .computer_enabled = true};
  }
};

TEST_F(RunTaskTest, ReportsAroundTheRunAndCleansUp) {
  openrouter->add_turn({text_item("Hi"), done_item(usage_of(10, 1), "model/a")});
  fallback->with_lock([&](auto& value) {
    // Seeded before the run to show that capabilities learned earlier survive the run's start and
    // reach the save; the unset vision is written as null.
    value.learned_caps["openrouter:some/model"] = records::ModelCaps{.tools = false, .context = 4096};
  });
  Journal journal;
  run_agent_task(journal, journal, task());

  EXPECT_THAT(
      journal.lines,
      ::testing::ElementsAre("status run-1 running 0 - computer", "event run_started", "event model_switched",
                             "event step_started", "event text_delta", "event usage", "event message_done",
                             "event run_finished", "status run-1 idle 0 - computer",
                             R"(save {"openrouter:some/model":{"tools":false,"vision":null,"context":4096}})",
                             "remove run-1", "touch", "refresh"));
}

TEST_F(RunTaskTest, ZeroStepsCallsNoModel) {
  // The loop counts from 1, and 1 <= 0 is false, so it returns before the pause check and before a
  // model turn. The start and end events are still sent.
  config.limits.max_steps = 0;
  Journal journal;
  run_agent_task(journal, journal, task());

  EXPECT_THAT(journal.lines, ::testing::ElementsAre("status run-1 running 0 - computer", "event run_started",
                                                    "event run_finished", "status run-1 idle 0 - computer",
                                                    "save {}", "remove run-1", "touch", "refresh"));
  EXPECT_TRUE(openrouter->requests().empty());
}

// A stopped run still ends with run_finished and the whole clean-up.
TEST_F(RunTaskTest, AStoppedRunStillCleansUp) {
  // Stopped before the run starts: the first step's pause check ends it, so no step_started
  // appears between the two run events.
  run_stop.request_stop();
  Journal journal;
  run_agent_task(journal, journal, task());
  EXPECT_THAT(journal.lines, ::testing::ElementsAre("status run-1 running 0 - computer", "event run_started",
                                                    "event run_finished", "status run-1 idle 0 - computer",
                                                    "save {}", "remove run-1", "touch", "refresh"));
}

TEST_F(RunTaskTest, TheRunsLinkedTokenLeavesItsParentsAlone) {
  openrouter->add_turn({text_item("Hi"), done_item(usage_of(10, 1), "model/a")});
  // Taken before the run, so that it is the token the run links to.
  std::stop_token estop_token = latch->current_run_token();
  RunResult result = run();
  EXPECT_EQ(result.outcome, records::RunOutcome(ro::Completed{}));
  EXPECT_FALSE(run_stop.stop_requested());
  EXPECT_FALSE(estop_token.stop_requested());
  EXPECT_FALSE(latch->latched());
}

TEST_F(RunTaskTest, AnEmergencyStopBeforeTheRunEndsItAtOnce) {
  // Latched before the run, so the outcome must be the emergency stop and not a plain cancel, with
  // no request sent.
  latch->latch_estop();
  RunResult result = run();
  EXPECT_EQ(result.outcome, records::RunOutcome(ro::EStopped{}));
  EXPECT_TRUE(openrouter->requests().empty());
}

// A context overflow bars a model for the rest of its run only: the next run selects it again.
TEST_F(RunTaskTest, AContextOverflowLastsOneRun) {
  // The first run uses two turns: the overflow of the first model, then the answer from model/b.
  openrouter->add_turn({error_item(records::ProviderErrorKind::ContextTooLong, "too long")});
  openrouter->add_turn({text_item("from b"), done_item(usage_of(10, 1), "model/b")});
  ASSERT_EQ(run().outcome, records::RunOutcome(ro::Completed{}));

  openrouter->add_turn({text_item("from a"), done_item(usage_of(10, 1), "model/a")});
  ASSERT_EQ(run().outcome, records::RunOutcome(ro::Completed{}));
  auto requests = openrouter->requests();
  ASSERT_EQ(requests.size(), 3u);
  // Index 2 is the second run's only request, after the overflow at 0 and the answer from model/b
  // at 1. It goes to model/a because the start of a run clears the per-run marks.
  EXPECT_EQ(requests[2].model, "model/a");
}

TEST_F(RunTaskTest, TheNewMessagesAreTheRunsOwn) {
  openrouter->add_turn({text_item("Hi"), done_item(usage_of(10, 1), "model/a")});
  std::vector<records::Message> history = {user_message("earlier"), user_message("hello")};
  RunResult result = run(history);
  // Two messages go in and one comes back: the history is not repeated among the new messages.
  ASSERT_EQ(result.new_messages.size(), 1u);
  EXPECT_EQ(result.new_messages[0].role, records::Role::Assistant);
  auto requests = openrouter->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The request carries the history unchanged and in order, without the answer that followed it.
  EXPECT_EQ(requests[0].messages, history);
}

}  // namespace
}  // namespace tolvar::agent_core::test
