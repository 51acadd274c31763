/*
 * Drives tool calls through whole agent runs and checks the events, records and grants they leave
 * behind. The fixture supplies scripted model turns, fake tools, an approver with prepared answers
 * and a clock moved by hand. A test prepares tools, answers and policy, queues turns with
 * script_calls, and then runs. Turns and answers are used up in the order they were queued, so
 * their number has to match the runs and questions that follow.
 */
#include "agent-core/tool_call.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/agent_test_fixture.h"

namespace tolvar::agent_core::test {
namespace {

using namespace tolvar::testing;

using testing::done_item;
using testing::tool_call_item;
namespace ae = records::agent_event;
namespace ar = records::approval_response;
using records::PermissionClass;

class ToolCallTest : public AgentFixture {
 protected:
  /// A step calling `tool` once per id, then a closing answer.
  void script_calls(std::string tool, std::vector<std::string> ids) {
    // One call of this helper queues two turns, which is what one run uses: the first asks for all
    // the ids in a single step, the second asks for nothing and so ends the run.
    std::vector<providers::StreamItem> items;
    for (std::string& id : ids)
      items.push_back(tool_call_item(std::move(id), tool, "{}"));
    items.push_back(done_item(usage_of(1, 1), "model/a"));
    openrouter->add_turn(std::move(items));
    openrouter->add_turn({done_item(usage_of(1, 1), "model/a")});
  }

  std::vector<ae::ToolResult> results() const { return of_type<ae::ToolResult>(); }
  std::vector<ae::ToolDecision> decisions() const { return of_type<ae::ToolDecision>(); }

  // Picks the events of one type out of all that were sent, in the order they were sent. Events of
  // earlier runs count too, unless the test clears the sink between runs.
  template <typename T>
  std::vector<T> of_type() const {
    std::vector<T> found;
    for (const records::AgentEvent& e : sink.events())
      if (auto* t = std::get_if<T>(&e)) found.push_back(*t);
    return found;
  }
};

// A tool that names no limit is cut at the run's 120 s; one that names 75.5 s at 75.5 s, reported in
// whole seconds.
TEST_F(ToolCallTest, TimeLimits) {
  struct Case {
    const char* name;
    tools::ToolTimeout timeout;
    std::chrono::nanoseconds advance;
    std::string summary;
    std::uint64_t duration_ms;
  };
  // The second case has a fraction on purpose: 75,500 ms is kept whole in the duration, while the
  // message cuts it to 75 s.
  const Case cases[] = {
      {"the run's default", std::nullopt, 120s, "error: timed out after 120 s", 120'000},
      {"the tool's own", 75'500ms, 75'500ms, "error: timed out after 75 s", 75'500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink.clear();
    config.tools.clear();
    auto slow = add_tool("slow");
    // This tool returns only once it is told to stop, so nothing but the time limit can end the
    // wait.
    slow->with_invoke(testing::invoke_until_stopped()).with_timeout(c.timeout);
    script_calls("slow", {"call-1"});
    start();
    ASSERT_TRUE(slow->wait_for_invocations(1));
    // The clock may move only when the run is already waiting. Moved earlier, it could be read as
    // the start time, and the deadline would then lie beyond the advance and never be reached.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    // Stops one nanosecond short of the limit to show that the call isn't cut early; the last
    // nanosecond then reaches the deadline exactly.
    clock.advance(c.advance - 1ns);
    EXPECT_EQ(slow->finished_invocations(), 0u);
    clock.advance(1ns);
    RunResult result = finish();

    // A timed-out tool fails only its call. The run goes on to the closing turn and completes.
    EXPECT_EQ(result.outcome, records::RunOutcome(records::run_outcome::Completed{}));
    auto found = results();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].summary, c.summary);
    EXPECT_EQ(found[0].duration_ms, c.duration_ms);
    // The dropped invocation was told to stop.
    EXPECT_TRUE(slow->wait_for_finished(1));
  }
}

// What the assessment resolved the call to act on goes with the call: invoke gets the preview's target,
// also after the user was asked.
TEST_F(ToolCallTest, InvokeGetsTheTargetOfTheAssessment) {
  const tools::AssessedTarget target{.path = "/ws/notes.txt", .outside_workspace = true};
  auto tool = add_tool("t");
  tool->with_assess([&](const base::json::Value&) -> std::expected<tools::ToolPreview, std::string> {
    return tools::ToolPreview{.assessment = testing::assessment_of("t", PermissionClass::Write),
                              .summary = "Write /ws/notes.txt",
                              .target = target};
  });
  approver->add_answer(ar::ApproveOnce{});
  // With this mode the write goes through the question, so the target has to survive the path
  // through ask_user and not just a direct allow.
  policy->with_lock([&](auto& value) { value.global = records::GlobalMode::AskAlways; });
  script_calls("t", {"call-1"});
  run();
  EXPECT_THAT(tool->invoked_targets(), ::testing::ElementsAre(target));
}

TEST_F(ToolCallTest, GrantsOfTheUsersAnswers) {
  add_tool("t")->with_assessment(testing::assessment_of("t", PermissionClass::Write, "key-1"));
  approver->add_answer(ar::ApproveSession{});
  // Four turns are queued here for the two runs below: call-1 belongs to the first, call-2 and
  // call-3 to the second.
  script_calls("t", {"call-1"});
  script_calls("t", {"call-2", "call-3"});
  policy->with_lock([&](auto& value) { value.global = records::GlobalMode::AskAlways; });
  run();
  run();  // the session grant reaches a later run

  // The grant is stored as the pair of tool and key, so it would not match another key of the same
  // tool.
  EXPECT_EQ(session_grants->copy(), (approvals::SessionGrants{{"t", "key-1"}}));
  std::vector<std::optional<std::string>> by;
  for (const ae::ToolDecision& d : decisions())
    by.push_back(d.by);
  // Only call-1 was decided by the user. The other two are allowed by the stored grant even though
  // the policy asks always, so the single prepared answer is enough.
  EXPECT_THAT(by, ::testing::ElementsAre("user_session", "sessiongrant", "sessiongrant"));
  EXPECT_EQ(approver->requests().size(), 1u);
}

TEST_F(ToolCallTest, ARunGrantCoversTheRestOfTheRun) {
  add_tool("t")->with_assessment(testing::assessment_of("t", PermissionClass::Execute));
  approver->add_answer(ar::ApproveRun{});
  // Both calls belong to one step, so the grant made by the answer to the first must already count
  // when the second is decided.
  script_calls("t", {"call-1", "call-2"});
  run();
  std::vector<std::optional<std::string>> by;
  for (const ae::ToolDecision& d : decisions())
    by.push_back(d.by);
  EXPECT_THAT(by, ::testing::ElementsAre("user_run", "rungrant"));

  // A new run starts without it.
  approver->add_answer(ar::ApproveOnce{});
  script_calls("t", {"call-3"});
  // Without clearing, the first decision read below would still be that of call-1.
  sink.clear();
  run();
  EXPECT_EQ(decisions().at(0).by, "user");
}

// A control call admits no session grant: the answer arrives as approve_once.
TEST_F(ToolCallTest, AnAnswerTheRequestDoesNotAdmitCountsOnce) {
  add_tool("computer")
      ->with_assessment(testing::assessment_of("computer", PermissionClass::Control, "click"));
  approver->add_answer(ar::ApproveSession{});
  script_calls("computer", {"call-1"});
  run();
  EXPECT_EQ(decisions().at(0).by, "user");
  EXPECT_TRUE(session_grants->copy().empty());
  auto request = approver->requests().at(0);
  // The request shows why the answer was cut down: it did not offer a session grant, so the
  // decider is "user" and not "user_session", and no grant is stored.
  EXPECT_EQ(request.risk, PermissionClass::Control);
  EXPECT_FALSE(request.session_grant_allowed);
  EXPECT_EQ(recorder->records().at(0).risk, "computer control");
}

TEST_F(ToolCallTest, AnUnknownClassIsRecordedWithoutRiskAndAskedAsExecute) {
  // The assessment names a tool but no permission class.
  add_tool("t")->with_assessment(tools::ToolAssessment{.tool = "t"});
  approver->add_answer(ar::ApproveOnce{});
  script_calls("t", {"call-1"});
  run();
  // The two places differ on purpose: the user is asked as for the execute class, while the record
  // leaves the risk empty because the tool named none.
  EXPECT_EQ(approver->requests().at(0).risk, PermissionClass::Execute);
  EXPECT_EQ(approver->requests().at(0).reason, "execute action");
  EXPECT_EQ(recorder->records().at(0).risk, std::nullopt);
}

TEST_F(ToolCallTest, AllowReasonsAreReportedInLowerCase) {
  struct Case {
    const char* name;
    records::ApprovalPolicy policy;
    std::string by;
  };
  // Each policy allows the same write call by a different route, so only the reported reason
  // differs between the cases.
  records::ApprovalPolicy tool_rule;
  tool_rule.per_tool["t"] = records::ToolRule::Auto;
  records::ApprovalPolicy bypass;
  bypass.global = records::GlobalMode::BypassAll;
  records::ApprovalPolicy always;
  always.always_allow = {{"t", "key-1"}};
  const Case cases[] = {
      {"tool rule", tool_rule, "toolrule"}, {"bypass", bypass, "bypass"}, {"always", always, "alwaysrule"}};
  add_tool("t")->with_assessment(testing::assessment_of("t", PermissionClass::Write, "key-1"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink.clear();
    // The whole policy is replaced, so nothing of the previous case's rules carries over.
    policy->with_lock([&](auto& value) { value = c.policy; });
    script_calls("t", {"call-1"});
    run();
    EXPECT_EQ(decisions().at(0).by, c.by);
  }
  // No answer was prepared for the approver: all three policies allow the call without a question.
  EXPECT_TRUE(approver->requests().empty());
}

// Allowed just as the run is stopped: the decision stands, the tool does not run, nothing is timed.
TEST_F(ToolCallTest, AllowedJustAsTheRunStops) {
  // Stands in for a user who approves at the very moment the run is stopped. It shares the run's
  // stop state through the stop source, as copies of a std::stop_source refer to the same state.
  class StopsThenApproves final : public approvals::Approver {
   public:
    explicit StopsThenApproves(std::stop_source stop) : m_stop(std::move(stop)) {}
    records::ApprovalResponse request_approval(records::ApprovalRequest, std::stop_token,
                                               const OnStored& on_stored) override {
      // Reports the request as stored before answering, which is what sends the pending event.
      if (on_stored) on_stored();
      // The stop comes before the answer is returned, so the check between the decision and the
      // tool's start is sure to see it.
      m_stop.request_stop();
      return ar::ApproveOnce{};
    }

   private:
    std::stop_source m_stop;
  };
  config.shared.approver = std::make_shared<StopsThenApproves>(run_stop);
  auto tool = add_tool("t");
  tool->with_assessment(testing::assessment_of("t", PermissionClass::Execute));
  script_calls("t", {"call-1"});
  RunResult result = run();

  EXPECT_EQ(result.outcome, records::RunOutcome(records::run_outcome::Cancelled{}));
  EXPECT_EQ(tool->invocations(), 0u);
  EXPECT_EQ(decisions().at(0).decision, "allow");
  EXPECT_EQ(results().at(0).summary, "error: not run: the run was stopped");
  // The event shows 0 for a call that never ran, while the record below tells "not run" from "took
  // 0 ms" by leaving the duration empty.
  EXPECT_EQ(results().at(0).duration_ms, 0u);
  auto record = recorder->records().at(0);
  EXPECT_EQ(record.decision, "allow");
  EXPECT_EQ(record.decided_by, "user");
  EXPECT_EQ(record.duration_ms, std::nullopt);
  EXPECT_TRUE(record.is_error);
}

TEST_F(ToolCallTest, WithoutARecorderNothingIsRecorded) {
  config.shared.recorder = nullptr;
  add_tool("t");
  script_calls("t", {"call-1"});
  EXPECT_EQ(run().outcome, records::RunOutcome(records::run_outcome::Completed{}));
  // The fixture's own recorder still exists but is no longer reachable through the configuration,
  // so it must stay empty.
  EXPECT_TRUE(recorder->records().empty());
}

TEST(CollectImageParts, CopiesTheImagesInOrder) {
  records::Part a = records::part::Image{.mime = "image/png", .data_b64 = "A"};
  records::Part b = records::part::Image{.mime = "image/jpeg", .data_b64 = "B", .width = 2, .height = 3};
  // Text before and between the images shows that other parts are skipped without changing the
  // order of the images.
  std::vector<records::Part> parts = {records::part::Text{"x"}, a, records::part::Text{"y"}, b};
  EXPECT_EQ(collect_image_parts(parts), (std::vector<records::Part>{a, b}));
  EXPECT_TRUE(collect_image_parts({records::part::Text{"x"}}).empty());
}

}  // namespace
}  // namespace tolvar::agent_core::test
