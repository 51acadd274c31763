#include "app/run_events.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-core/unanswered_calls.h"
#include "app/run_launch.h"
#include "base/json/json.h"
#include "records/agent_event.h"
#include "records/part.h"
#include "testing/app_fixture.h"
#include "testing/conversation_parts.h"
#include "testing/matchers.h"

namespace {

using tolvar::testing::IsOk;
using tolvar::testing::TestApp;
namespace app = tolvar::app;
namespace records = tolvar::records;
namespace ae = records::agent_event;
namespace wire = tolvar::testing;

constexpr std::string_view kFull = "sqlite: database or disk is full";

// What a run's events tell of one call of a step whose tool message the store refuses.
struct StepCall {
  std::string id;
  // The decision's event, when one came.
  std::optional<std::string> decision;
  // The tool_result event's time, when one came.
  std::optional<std::uint64_t> duration_ms;
};

records::part::ToolResult error_result(std::string id, std::string text) {
  return std::get<records::part::ToolResult>(
      wire::tool_result(std::move(id), "shell_exec", {wire::text(text)}, true));
}

// The tool message of a step is refused by the store. At the next launch each call gets what the process
// knows of it: a call that ran gets the text that its result was lost; one that was not allowed gets its
// own result; an allowed one that took 0 ms in a run that was stopped may not have started, so nothing
// more is said than after a restart.
TEST(RunEventForwarder, ACallWhoseResultWasNotStoredIsAnsweredWithWhatTheRunKnew) {
  const std::vector<StepCall> calls = {
      {"ran", "allow", 40},                     // started and ran 40 ms
      {"quick", "allow", 0},                    // started and ran under a millisecond, or stopped just before
      {"denied", "deny", 0},                    // the user said no
      {"refused", std::nullopt, 0},             // its arguments were refused before any decision
      {"skipped", std::nullopt, std::nullopt},  // the run was stopped before it was looked at
  };
  const std::string lost = fmt::format(tolvar::agent_core::kLostResultText, kFull);
  const std::string unknown(tolvar::agent_core::kUnansweredCallText);
  struct Case {
    const char* name;
    records::RunOutcome outcome;
    std::string quick;
  };
  const Case cases[] = {
      {"completed", records::run_outcome::Completed{}, lost},
      {"paused after failed steps", records::run_outcome::Paused{"more than 3 consecutive failed tool steps"},
       lost},
      {"stopped", records::run_outcome::Cancelled{}, unknown},
      {"emergency stop", records::run_outcome::EStopped{}, unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp test;
    ASSERT_THAT(test.open(), IsOk());
    app::AppState& state = test.state();
    auto session = state.store->insert_session("chat");
    ASSERT_THAT(session, IsOk());
    auto begun = state.session_messages->begin_run(
        session->id, records::Message{.id = "u1", .role = records::Role::User, .parts = {wire::text("go")}},
        [] { return std::string("unused"); }, state.lost_tool_results);
    ASSERT_THAT(begun, IsOk());
    wire::RawDatabase raw(test.database());
    raw.query(
        "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.id = 't1' BEGIN SELECT RAISE(ABORT, "
        "'database or disk is full'); END");

    records::Message asking{.id = "a1", .role = records::Role::Assistant, .parts = {}};
    records::Message results{.id = "t1", .role = records::Role::Tool, .parts = {}};
    for (const StepCall& call : calls) {
      asking.parts.push_back(wire::tool_call(call.id, "shell_exec", R"({"command":"true"})"));
      results.parts.emplace_back(error_result(call.id, "the result of " + call.id));
    }
    app::RunEventForwarder sink(state, std::move(begun->run), "run-1", /*channel=*/nullptr,
                                /*computer=*/false);
    sink.send_event(ae::MessageDone{asking});
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const StepCall& call = calls[i];
      sink.send_event(ae::ToolCallRequested{.step = 1, .call = std::get<records::ToolCall>(asking.parts[i])});
      if (call.decision)
        sink.send_event(
            ae::ToolDecision{.call_id = call.id, .tool = "shell_exec", .decision = *call.decision});
      if (call.duration_ms)
        sink.send_event(ae::ToolResult{
            .call_id = call.id, .tool = "shell_exec", .is_error = true, .duration_ms = *call.duration_ms});
    }
    sink.send_event(ae::MessageDone{results});
    raw.query("DROP TRIGGER refuse");
    sink.send_event(ae::RunFinished{.run_id = "run-1", .outcome = c.outcome});

    auto launched = app::prepare_launch(state, session->id, "go on", {}, std::nullopt);
    ASSERT_THAT(launched, IsOk());
    const std::vector<records::Message>& history = launched->task.history;
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[2].role, records::Role::Tool);
    EXPECT_EQ(tolvar::base::json::to_json(history[2].parts),
              tolvar::base::json::to_json(std::vector<records::Part>{
                  error_result("ran", lost),
                  error_result("quick", c.quick),
                  error_result("denied", "the result of denied"),
                  error_result("refused", "the result of refused"),
                  error_result("skipped", "the result of skipped"),
              }));
    EXPECT_EQ(state.store->load_messages(session->id).value(), history);
  }
}

}  // namespace
