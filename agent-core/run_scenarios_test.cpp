// Whole runs against scripted providers, tools and approvers, compared as event transcripts (ids
// numbered by first appearance; times come from a manual clock).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fallback/fallback_reason.h"
#include "providers/estimates.h"
#include "testing/agent_test_fixture.h"

namespace tolvar::agent_core::test {
namespace {

using namespace tolvar::testing;

using records::ProviderErrorKind;
using testing::done_item;
using ::testing::ElementsAre;
using testing::error_item;
using ::testing::IsEmpty;
using testing::text_item;
using testing::tool_call_item;

namespace ae = records::agent_event;
namespace ro = records::run_outcome;

// Drives runs through the parts AgentFixture sets up: scripted providers and tools, a recording
// sink, a manual clock, a usage store and a tool-call recorder. run() takes a run to its end,
// while start() and finish() split it so that a test can step in while the run waits. One scripted
// turn is used up by one model call, in the order added, so a scenario must script as many turns
// as it expects attempts.
class RunScenario : public AgentFixture {};

// The smallest complete run: an answer without tool calls ends it as completed after one step. The
// transcript also fixes the order of the reports: the first choice of a model counts as a switch
// from null without a reason, the usage event comes before the message_done with the same message
// id, and run_finished comes last.
TEST_F(RunScenario, TextAnswer) {
  // The provider reports a longer model name than the one asked for. Both names are kept, and the
  // cost comes out at model/a's rates of 1.0 in and 2.0 out per million tokens: 120 * 1.0 + 3 *
  // 2.0 = 126, so 0.000126 USD.
  openrouter->add_turn({text_item("Hel"), text_item("lo!"), done_item(usage_of(120, 3), "model/a-2025")});
  RunResult result = run();

  EXPECT_EQ(transcript(), R"json({"type":"run_started","run_id":"run-1","session_id":"session-1"}
{"type":"model_switched","from":null,"to":"openrouter:model/a","reason":null}
{"type":"step_started","step":1,"provider":"openrouter","model":"model/a","fallback_reason":null}
{"type":"text_delta","text":"Hel"}
{"type":"text_delta","text":"lo!"}
{"type":"usage","message_id":"<id-1>","provider":"openrouter","model_requested":"model/a","model_actual":"model/a-2025","usage":{"input_tokens":120,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":3,"reasoning_tokens":0,"image_count":0,"cost_usd":0.000126,"cost_source":"computed"}}
{"type":"message_done","message":{"id":"<id-1>","role":"assistant","parts":[{"type":"text","text":"Hello!"}],"model_requested":"model/a","model_actual":"model/a-2025","provider":"openrouter","usage":{"input_tokens":120,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":3,"reasoning_tokens":0,"image_count":0,"cost_usd":0.000126,"cost_source":"computed"}}}
{"type":"run_finished","run_id":"run-1","outcome":{"kind":"completed"}}
)json");
  EXPECT_EQ(result.outcome, records::RunOutcome(ro::Completed{}));
  // Just the assistant's answer is new. The user's message went into the run and is not handed
  // back.
  ASSERT_EQ(result.new_messages.size(), 1u);
  auto events = store->events();
  ASSERT_EQ(events.size(), 1u);
  // The stored usage row is tied to its message by id, which is why the id has to be settled
  // before the usage is recorded.
  EXPECT_EQ(events[0].message_id, result.new_messages[0].id);
  EXPECT_EQ(events[0].session_id, "session-1");
  EXPECT_EQ(events[0].run_id, "run-1");
  EXPECT_EQ(events[0].model_requested, "model/a");
  EXPECT_EQ(events[0].model_actual, "model/a-2025");
  EXPECT_EQ(events[0].fallback_reason, std::nullopt);
  // Nothing advances the manual clock during this run, so the row's time can be compared exactly.
  EXPECT_EQ(events[0].ts, clock.utc().now());
}

// A step with two tool calls followed by a step with the final answer. The calls run one after the
// other in the order the model gave them, and their results travel back together in a single tool
// message, which the second request then carries to the model.
TEST_F(RunScenario, TwoToolCallsThenAnswer) {
  auto read = add_tool("read_file");
  auto shot = add_tool("screenshot");
  // One text part and two images, so that the text and the images can be followed separately: the
  // result's summary is made from the text, the images go out in a tool_images event of their own,
  // and the tool message keeps the three parts in this order.
  shot->with_output(
      tools::ToolOutput{.parts = {records::part::Text{"two screens"},
                                  records::part::Image{.mime = "image/png", .data_b64 = "AAAA"},
                                  records::part::Image{.mime = "image/jpeg", .data_b64 = "BBBB"}}});
  // The first call has an argument and the second has none, which shows that arguments reach the
  // events, the message and the record as parsed JSON and not as the provider's text.
  openrouter->add_turn({tool_call_item("call-1", "read_file", R"({"path":"a.txt"})"),
                        tool_call_item("call-2", "screenshot", "{}"),
                        done_item(usage_of(200, 30), "model/a")});
  openrouter->add_turn({text_item("Done."), done_item(usage_of(300, 2), "model/a")});
  RunResult result = run();

  // The answer is reported as done before its first call is requested. For each call the order is
  // requested, decision, result, and the images follow the result they belong to. Neither tool was
  // given an assessment, and both calls are allowed by the policy without a question to the user.
  // The message id moves on by one for the answer, the tool message and the second answer, and the
  // step number rises only with the new model call.
  EXPECT_EQ(transcript(), R"json({"type":"run_started","run_id":"run-1","session_id":"session-1"}
{"type":"model_switched","from":null,"to":"openrouter:model/a","reason":null}
{"type":"step_started","step":1,"provider":"openrouter","model":"model/a","fallback_reason":null}
{"type":"usage","message_id":"<id-1>","provider":"openrouter","model_requested":"model/a","model_actual":"model/a","usage":{"input_tokens":200,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":30,"reasoning_tokens":0,"image_count":0,"cost_usd":0.00026,"cost_source":"computed"}}
{"type":"message_done","message":{"id":"<id-1>","role":"assistant","parts":[{"type":"tool_call","id":"call-1","name":"read_file","args":{"path":"a.txt"}},{"type":"tool_call","id":"call-2","name":"screenshot","args":{}}],"model_requested":"model/a","model_actual":"model/a","provider":"openrouter","usage":{"input_tokens":200,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":30,"reasoning_tokens":0,"image_count":0,"cost_usd":0.00026,"cost_source":"computed"}}}
{"type":"tool_call_requested","step":1,"call":{"id":"call-1","name":"read_file","args":{"path":"a.txt"}}}
{"type":"tool_decision","call_id":"call-1","tool":"read_file","decision":"allow","by":"policy"}
{"type":"tool_result","call_id":"call-1","tool":"read_file","is_error":false,"summary":"ok","duration_ms":0}
{"type":"tool_call_requested","step":1,"call":{"id":"call-2","name":"screenshot","args":{}}}
{"type":"tool_decision","call_id":"call-2","tool":"screenshot","decision":"allow","by":"policy"}
{"type":"tool_result","call_id":"call-2","tool":"screenshot","is_error":false,"summary":"two screens","duration_ms":0}
{"type":"tool_images","step":1,"call_id":"call-2","tool":"screenshot","images":[{"type":"image","mime":"image/png","data_b64":"AAAA"},{"type":"image","mime":"image/jpeg","data_b64":"BBBB"}]}
{"type":"message_done","message":{"id":"<id-2>","role":"tool","parts":[{"type":"tool_result","call_id":"call-1","name":"read_file","parts":[{"type":"text","text":"ok"}],"is_error":false},{"type":"tool_result","call_id":"call-2","name":"screenshot","parts":[{"type":"text","text":"two screens"},{"type":"image","mime":"image/png","data_b64":"AAAA"},{"type":"image","mime":"image/jpeg","data_b64":"BBBB"}],"is_error":false}]}}
{"type":"step_started","step":2,"provider":"openrouter","model":"model/a","fallback_reason":null}
{"type":"text_delta","text":"Done."}
{"type":"usage","message_id":"<id-3>","provider":"openrouter","model_requested":"model/a","model_actual":"model/a","usage":{"input_tokens":300,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":2,"reasoning_tokens":0,"image_count":0,"cost_usd":0.000304,"cost_source":"computed"}}
{"type":"message_done","message":{"id":"<id-3>","role":"assistant","parts":[{"type":"text","text":"Done."}],"model_requested":"model/a","model_actual":"model/a","provider":"openrouter","usage":{"input_tokens":300,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":2,"reasoning_tokens":0,"image_count":0,"cost_usd":0.000304,"cost_source":"computed"}}}
{"type":"run_finished","run_id":"run-1","outcome":{"kind":"completed"}}
)json");
  EXPECT_EQ(result.outcome, records::RunOutcome(ro::Completed{}));
  // The assistant's calls, the tool message and the final answer, in the order they were produced.
  ASSERT_EQ(result.new_messages.size(), 3u);

  // The second request carries the whole conversation: the user's message, the assistant's calls and
  // the tool message, with the system prompt and the tool specs of every request.
  auto requests = openrouter->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].model, "model/a");
  ASSERT_EQ(requests[1].messages.size(), 3u);
  // The request starts with the user's message, which new_messages leaves out, so the indexes here
  // are shifted by one: messages[1] is new_messages[0], and messages[2] is new_messages[1].
  EXPECT_EQ(requests[1].messages[1], result.new_messages[0]);
  EXPECT_EQ(requests[1].messages[2], result.new_messages[1]);
  EXPECT_EQ(requests[1].system, requests[0].system);
  ASSERT_EQ(requests[1].tools.size(), 2u);
  EXPECT_EQ(requests[1].tools[0].name, "read_file");
  EXPECT_EQ(requests[1].max_tokens, 4096u);
  ASSERT_TRUE(requests[1].openrouter.has_value());

  auto records = recorder->records();
  ASSERT_EQ(records.size(), 2u);
  // The whole record is compared, so a field added to it or filled in differently shows up here.
  // The duration is 0 because the manual clock stands still while the tool runs.
  EXPECT_EQ(records[0], (storage::ToolCallRecord{.id = "call-1",
                                                 .session_id = "session-1",
                                                 .run_id = "run-1",
                                                 .tool = "read_file",
                                                 .args = json_of(R"({"path":"a.txt"})"),
                                                 .risk = "read-only",
                                                 .decision = "allow",
                                                 .decided_by = "policy",
                                                 .duration_ms = 0,
                                                 .result_summary = "ok",
                                                 .is_error = false}));
  EXPECT_EQ(records[1].result_summary, "two screens");
}

// The user is asked about a write; approve_always adds the rule to the shared policy and reports the
// new policy; the same call later in the step then runs under that rule without asking.
TEST_F(RunScenario, AskThenApproveAlwaysChangesThePolicy) {
  // The assessment gives the call a key, here the full path of the file, while the model's
  // argument is the short a.txt. The rule that approve_always adds is made of the tool's name and
  // this key, so the second call matches it because its assessment yields the same key.
  auto write = add_tool("write_file");
  write->with_assessment(
      testing::assessment_of("write_file", records::PermissionClass::Write, "/work/space/a.txt"),
      "write a.txt");
  // One answer is enough for two calls. The second must be settled by the new rule before the
  // approver is reached.
  approver->add_answer(records::approval_response::ApproveAlways{});
  openrouter->add_turn({tool_call_item("call-1", "write_file", R"({"path":"a.txt"})"),
                        tool_call_item("call-2", "write_file", R"({"path":"a.txt"})"),
                        done_item(usage_of(200, 30), "model/a")});
  openrouter->add_turn({text_item("Written."), done_item(usage_of(300, 2), "model/a")});
  RunResult result = run();

  // The first call goes through approval_pending, the user's decision, policy_changed and then its
  // result, so the new policy is out before the tool has finished. The second call has no
  // approval_pending, and its decision names the rule and not the user. The pending request has an
  // id of its own, which is why the tool message is numbered 3 here and not 2.
  EXPECT_EQ(transcript(), R"json({"type":"run_started","run_id":"run-1","session_id":"session-1"}
{"type":"model_switched","from":null,"to":"openrouter:model/a","reason":null}
{"type":"step_started","step":1,"provider":"openrouter","model":"model/a","fallback_reason":null}
{"type":"usage","message_id":"<id-1>","provider":"openrouter","model_requested":"model/a","model_actual":"model/a","usage":{"input_tokens":200,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":30,"reasoning_tokens":0,"image_count":0,"cost_usd":0.00026,"cost_source":"computed"}}
{"type":"message_done","message":{"id":"<id-1>","role":"assistant","parts":[{"type":"tool_call","id":"call-1","name":"write_file","args":{"path":"a.txt"}},{"type":"tool_call","id":"call-2","name":"write_file","args":{"path":"a.txt"}}],"model_requested":"model/a","model_actual":"model/a","provider":"openrouter","usage":{"input_tokens":200,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":30,"reasoning_tokens":0,"image_count":0,"cost_usd":0.00026,"cost_source":"computed"}}}
{"type":"tool_call_requested","step":1,"call":{"id":"call-1","name":"write_file","args":{"path":"a.txt"}}}
{"type":"approval_pending","request":{"id":"<id-2>","run_id":"run-1","step":1,"call_id":"call-1","tool":"write_file","risk":"write","model":"model/a","summary":"write a.txt","reason":"write action","detail":{"kind":"generic","args":{"path":"a.txt"}},"session_grant_allowed":true,"always_allow_allowed":true,"run_grant_allowed":true}}
{"type":"tool_decision","call_id":"call-1","tool":"write_file","decision":"allow","by":"user_always"}
{"type":"policy_changed","policy":{"global":"auto_safe","per_tool":{},"allowlisted_domains":[],"hard_guard_enabled":true,"always_allow":[{"tool":"write_file","key":"/work/space/a.txt"}]}}
{"type":"tool_result","call_id":"call-1","tool":"write_file","is_error":false,"summary":"ok","duration_ms":0}
{"type":"tool_call_requested","step":1,"call":{"id":"call-2","name":"write_file","args":{"path":"a.txt"}}}
{"type":"tool_decision","call_id":"call-2","tool":"write_file","decision":"allow","by":"alwaysrule"}
{"type":"tool_result","call_id":"call-2","tool":"write_file","is_error":false,"summary":"ok","duration_ms":0}
{"type":"message_done","message":{"id":"<id-3>","role":"tool","parts":[{"type":"tool_result","call_id":"call-1","name":"write_file","parts":[{"type":"text","text":"ok"}],"is_error":false},{"type":"tool_result","call_id":"call-2","name":"write_file","parts":[{"type":"text","text":"ok"}],"is_error":false}]}}
{"type":"step_started","step":2,"provider":"openrouter","model":"model/a","fallback_reason":null}
{"type":"text_delta","text":"Written."}
{"type":"usage","message_id":"<id-4>","provider":"openrouter","model_requested":"model/a","model_actual":"model/a","usage":{"input_tokens":300,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":2,"reasoning_tokens":0,"image_count":0,"cost_usd":0.000304,"cost_source":"computed"}}
{"type":"message_done","message":{"id":"<id-4>","role":"assistant","parts":[{"type":"text","text":"Written."}],"model_requested":"model/a","model_actual":"model/a","provider":"openrouter","usage":{"input_tokens":300,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":2,"reasoning_tokens":0,"image_count":0,"cost_usd":0.000304,"cost_source":"computed"}}}
{"type":"run_finished","run_id":"run-1","outcome":{"kind":"completed"}}
)json");
  EXPECT_EQ(result.outcome, records::RunOutcome(ro::Completed{}));
  // The rule is in the shared policy itself, not merely in the event, so it outlasts the run that
  // added it.
  EXPECT_THAT(policy->copy().always_allow,
              ElementsAre(records::AlwaysAllow{"write_file", "/work/space/a.txt"}));
  // The user was asked once for two identical calls.
  EXPECT_EQ(approver->requests().size(), 1u);
  auto records = recorder->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].decided_by, "user_always");
  EXPECT_EQ(records[0].risk, "write");
  EXPECT_EQ(records[1].decided_by, "alwaysrule");
}

// An always-allow rule that another run added while the user was deciding changes nothing: no
// policy_changed.
TEST_F(RunScenario, ApproveAlwaysForARuleAlreadyThereSendsNoPolicyChange) {
  // Stands in for a user who takes a while to answer: between the question and the answer the very
  // rule that approve_always would add appears in the shared policy. Doing this inside
  // request_approval places the change exactly in the window between the run's question and its
  // own update of the policy, without a second thread.
  class AddsRuleMeanwhile final : public approvals::Approver {
   public:
    // Takes a share in the fixture's own policy object. A copy of the policy would not do, because
    // the run would not see the rule added to it.
    explicit AddsRuleMeanwhile(
        std::shared_ptr<base::runtime::SharedSynchronized<records::ApprovalPolicy>> policy)
        : m_policy(std::move(policy)) {}
    records::ApprovalResponse request_approval(records::ApprovalRequest, std::stop_token,
                                               const OnStored& on_stored) override {
      // The callback may be empty, so it is tested before the call. It comes before the answer, in
      // the order its name suggests.
      if (on_stored) on_stored();
      // The same tool and key as in the assessment given to write_file below. With another key the
      // run would find no match and would add a second rule.
      m_policy->with_lock([](records::ApprovalPolicy& policy) {
        policy.always_allow.push_back({"write_file", "/work/space/a.txt"});
      });
      return records::approval_response::ApproveAlways{};
    }

   private:
    std::shared_ptr<base::runtime::SharedSynchronized<records::ApprovalPolicy>> m_policy;
  };
  // Replaces the fixture's scripted approver for this run. It has to happen after the policy
  // exists and before the run starts.
  config.shared.approver = std::make_shared<AddsRuleMeanwhile>(policy);
  add_tool("write_file")
      ->with_assessment(
          testing::assessment_of("write_file", records::PermissionClass::Write, "/work/space/a.txt"));
  openrouter->add_turn({tool_call_item("call-1", "write_file", "{}"), done_item(usage_of(1, 1), "model/a")});
  openrouter->add_turn({done_item(usage_of(1, 1), "model/a")});
  RunResult result = run();

  EXPECT_EQ(result.outcome, records::RunOutcome(ro::Completed{}));
  // The answer still counts as the user's approval, although it had no effect on the policy. The
  // run is over by now, so the event is either recorded or missing, and a wait of 0 ms is enough
  // for this check and the next.
  EXPECT_TRUE(sink.wait_for(
      [](const records::AgentEvent& e) {
        auto* decision = std::get_if<ae::ToolDecision>(&e);
        return decision && decision->by == "user_always";
      },
      0ms));
  EXPECT_FALSE(sink.wait_for_event<ae::PolicyChanged>(0ms));
  // One entry, the one added by the approver: the run did not append a duplicate.
  EXPECT_EQ(policy->copy().always_allow.size(), 1u);
}

// Every way a call can be refused or fail before it runs, as the call's events and the text the model
// receives in the tool message.
TEST_F(RunScenario, RefusedCallsGiveTheirTexts) {
  // One row of the table. `tool_called` is the name the model uses, which may differ from the
  // registered tool `t`. `arrange` prepares the fixture and the tool for the row, and `expected`
  // is the slice of the transcript from the call's request to the tool message.
  struct Case {
    std::string name;
    std::string tool_called;
    std::string args;
    std::function<void(AgentFixture&, testing::ScriptedTool&)> arrange;
    records::RunOutcome outcome;
    std::string expected;
  };
  // Builds the arrangement for a call the user denies. The execute class makes the policy ask, and
  // the scripted answer then refuses with the given feedback. The inner lambda holds its own copy
  // of the feedback, because it is called long after this function has returned.
  const auto ask_answer = [](std::optional<std::string> feedback) {
    return [feedback](AgentFixture& f, testing::ScriptedTool& tool) {
      tool.with_assessment(testing::assessment_of("t", records::PermissionClass::Execute));
      f.approver->add_answer(records::approval_response::Deny{feedback});
    };
  };
  // The rows follow the stages a call passes through: finding the tool, checking the arguments,
  // assessing, and deciding. The first three stages fail without a tool_decision event, since
  // nothing was decided; the later rows have one, by the policy or by the user. In all rows the
  // model receives the plain text, while the event's summary has "error: " in front of it.
  const Case cases[] = {
      {"unknown tool", "nope", "{}", [](AgentFixture&, testing::ScriptedTool&) {}, ro::Completed{},
       R"json({"type":"tool_call_requested","step":1,"call":{"id":"call-1","name":"nope","args":{}}}
{"type":"tool_result","call_id":"call-1","tool":"nope","is_error":true,"summary":"error: unknown tool `nope`","duration_ms":0}
{"type":"message_done","message":{"id":"<id-1>","role":"tool","parts":[{"type":"tool_result","call_id":"call-1","name":"nope","parts":[{"type":"text","text":"unknown tool `nope`"}],"is_error":true}]}}
)json"},
      {"arguments outside the schema", "t", R"({"other":1})",
       [](AgentFixture&, testing::ScriptedTool& tool) {
         // `path` is required and the row's arguments hold just `other`, so the check fails before
         // the tool is asked to assess the call.
         tool.with_parameters(
             json_of(R"({"type":"object","required":["path"],"properties":{"path":{"type":"string"}}})"));
       },
       ro::Completed{},
       R"json({"type":"tool_call_requested","step":1,"call":{"id":"call-1","name":"t","args":{"other":1}}}
{"type":"tool_result","call_id":"call-1","tool":"t","is_error":true,"summary":"error: invalid arguments: missing required argument `path`","duration_ms":0}
{"type":"message_done","message":{"id":"<id-1>","role":"tool","parts":[{"type":"tool_result","call_id":"call-1","name":"t","parts":[{"type":"text","text":"invalid arguments: missing required argument `path`"}],"is_error":true}]}}
)json"},
      {"failed assessment", "t", "{}",
       [](AgentFixture&, testing::ScriptedTool& tool) {
         // The assessment itself reports a problem. Its text reaches the model unchanged, and the
         // call gets no decision, because there is no assessment to decide on.
         tool.with_assess([](const base::json::Value&) -> std::expected<tools::ToolPreview, std::string> {
           return std::unexpected("path `../x` lies outside the workspace");
         });
       },
       ro::Completed{},
       R"json({"type":"tool_call_requested","step":1,"call":{"id":"call-1","name":"t","args":{}}}
{"type":"tool_result","call_id":"call-1","tool":"t","is_error":true,"summary":"error: path `../x` lies outside the workspace","duration_ms":0}
{"type":"message_done","message":{"id":"<id-1>","role":"tool","parts":[{"type":"tool_result","call_id":"call-1","name":"t","parts":[{"type":"text","text":"path `../x` lies outside the workspace"}],"is_error":true}]}}
)json"},
      {"denied by a tool rule", "t", "{}",
       [](AgentFixture& f, testing::ScriptedTool&) {
         // A rule for this one tool. It refuses the call without asking the user, so the row has a
         // decision by the policy and no approval_pending.
         f.policy->with_lock([&](auto& value) { value.per_tool["t"] = records::ToolRule::Deny; });
       },
       ro::Completed{},
       R"json({"type":"tool_call_requested","step":1,"call":{"id":"call-1","name":"t","args":{}}}
{"type":"tool_decision","call_id":"call-1","tool":"t","decision":"deny","by":"policy"}
{"type":"tool_result","call_id":"call-1","tool":"t","is_error":true,"summary":"error: Denied by policy: tool `t` is set to Deny","duration_ms":0}
{"type":"message_done","message":{"id":"<id-1>","role":"tool","parts":[{"type":"tool_result","call_id":"call-1","name":"t","parts":[{"type":"text","text":"Denied by policy: tool `t` is set to Deny"}],"is_error":true}]}}
)json"},
      {"denied with feedback", "t", "{}", ask_answer("  stop"), ro::Completed{},
       R"json({"type":"tool_call_requested","step":1,"call":{"id":"call-1","name":"t","args":{}}}
{"type":"approval_pending","request":{"id":"<id-1>","run_id":"run-1","step":1,"call_id":"call-1","tool":"t","risk":"execute","model":"model/a","summary":"scripted call","reason":"execute action","detail":{"kind":"generic","args":{}},"session_grant_allowed":true,"always_allow_allowed":false,"run_grant_allowed":true}}
{"type":"tool_decision","call_id":"call-1","tool":"t","decision":"deny","by":"user"}
{"type":"tool_result","call_id":"call-1","tool":"t","is_error":true,"summary":"error: User denied this action. Feedback:   stop","duration_ms":0}
{"type":"message_done","message":{"id":"<id-2>","role":"tool","parts":[{"type":"tool_result","call_id":"call-1","name":"t","parts":[{"type":"text","text":"User denied this action. Feedback:   stop"}],"is_error":true}]}}
)json"},
      {"denied with blank feedback", "t", "{}", ask_answer("   "), ro::Completed{},
       R"json({"type":"tool_call_requested","step":1,"call":{"id":"call-1","name":"t","args":{}}}
{"type":"approval_pending","request":{"id":"<id-1>","run_id":"run-1","step":1,"call_id":"call-1","tool":"t","risk":"execute","model":"model/a","summary":"scripted call","reason":"execute action","detail":{"kind":"generic","args":{}},"session_grant_allowed":true,"always_allow_allowed":false,"run_grant_allowed":true}}
{"type":"tool_decision","call_id":"call-1","tool":"t","decision":"deny","by":"user"}
{"type":"tool_result","call_id":"call-1","tool":"t","is_error":true,"summary":"error: User denied this action.","duration_ms":0}
{"type":"message_done","message":{"id":"<id-2>","role":"tool","parts":[{"type":"tool_result","call_id":"call-1","name":"t","parts":[{"type":"text","text":"User denied this action."}],"is_error":true}]}}
)json"},
      {"denied without feedback", "t", "{}", ask_answer(std::nullopt), ro::Completed{},
       R"json({"type":"tool_call_requested","step":1,"call":{"id":"call-1","name":"t","args":{}}}
{"type":"approval_pending","request":{"id":"<id-1>","run_id":"run-1","step":1,"call_id":"call-1","tool":"t","risk":"execute","model":"model/a","summary":"scripted call","reason":"execute action","detail":{"kind":"generic","args":{}},"session_grant_allowed":true,"always_allow_allowed":false,"run_grant_allowed":true}}
{"type":"tool_decision","call_id":"call-1","tool":"t","decision":"deny","by":"user"}
{"type":"tool_result","call_id":"call-1","tool":"t","is_error":true,"summary":"error: User denied this action.","duration_ms":0}
{"type":"message_done","message":{"id":"<id-2>","role":"tool","parts":[{"type":"tool_result","call_id":"call-1","name":"t","parts":[{"type":"text","text":"User denied this action."}],"is_error":true}]}}
)json"},
      {"emergency stop while assessing", "t", "{}",
       [](AgentFixture& f, testing::ScriptedTool& tool) {
         // The latch is set in the middle of the assessment, after the stop check at the start of
         // the call has passed. The assessment is read-only, a class that the policy would have
         // allowed, so the denial can come only from the latch being looked at again when the
         // decision is made. The lambda holds its own share of the latch.
         tool.with_assess(
             [latch = f.latch](const base::json::Value&) -> std::expected<tools::ToolPreview, std::string> {
               latch->latch_estop();
               return tools::ToolPreview{.assessment =
                                             testing::assessment_of("t", records::PermissionClass::ReadOnly)};
             });
       },
       ro::EStopped{},
       R"json({"type":"tool_call_requested","step":1,"call":{"id":"call-1","name":"t","args":{}}}
{"type":"tool_decision","call_id":"call-1","tool":"t","decision":"deny","by":"policy"}
{"type":"tool_result","call_id":"call-1","tool":"t","is_error":true,"summary":"error: Denied by policy: emergency stop","duration_ms":0}
{"type":"message_done","message":{"id":"<id-1>","role":"tool","parts":[{"type":"tool_result","call_id":"call-1","name":"t","parts":[{"type":"text","text":"Denied by policy: emergency stop"}],"is_error":true}]}}
)json"},
  };
  // The rows run one after the other on the same fixture, so what an earlier row left behind has
  // to be cleared first: the recorded events, a set latch, the deny rule for `t`, and the
  // registered tools.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The arrangements are plain lambdas that take the base fixture, so the test passes itself to
    // them under that type.
    AgentFixture& f = *this;
    f.sink.clear();
    f.latch->reset_estop_latch();
    f.policy->with_lock([&](auto& value) { value = {}; });
    f.config.tools.clear();
    // Registered for the unknown-tool row too, where the model calls `nope`: the call must fail
    // although the run does have a tool.
    auto tool = add_tool("t");
    c.arrange(f, *tool);
    // The tokens and the rates do not matter in these rows. The first turn makes the call under
    // test.
    openrouter->add_turn(
        {tool_call_item("call-1", c.tool_called, c.args), done_item(usage_of(1, 1), "model/a")});
    // After a refusal the run goes on and asks the model again, so it needs a second turn, an
    // empty answer that completes it. In the emergency-stop row the run ends after the tool
    // message, and a second turn would be left over in the script.
    if (std::holds_alternative<ro::Completed>(c.outcome))
      openrouter->add_turn({done_item(usage_of(1, 1), "model/a")});
    RunResult result = run();
    EXPECT_EQ(result.outcome, c.outcome);
    // Common to the rows: the refused call did not reach the tool.
    EXPECT_EQ(tool->invocations(), 0u);

    // The call's own events and the tool message.
    std::vector<records::AgentEvent> events = sink.events();
    // Cuts out the part of the run that belongs to the call. The start of the run and the model's
    // answer come before the request, and the second step comes after the tool message, so neither
    // appears in the expected texts.
    auto first = std::ranges::find_if(
        events, [](const auto& e) { return std::holds_alternative<ae::ToolCallRequested>(e); });
    // The role is checked because message_done is sent for the assistant's messages as well.
    auto last = std::ranges::find_if(first, events.end(), [](const auto& e) {
      auto* done = std::get_if<ae::MessageDone>(&e);
      return done && done->message.role == records::Role::Tool;
    });
    // Guards the `last + 1` below. It also covers a run that requested no call: then `first` is
    // the end, the second search starts at the end, and `last` is the end too.
    ASSERT_NE(last, events.end());
    // The ids are numbered within the slice. That is why the tool message is `<id-1>` in rows
    // without a question and `<id-2>` where the approval request takes the first number.
    EXPECT_EQ(testing::normalized_transcript({first, last + 1}), c.expected);
  }
}

// A stop in the middle of an answer: the run ends as cancelled without a usage event and without
// message_done, so the partial text is not turned into a message. What was streamed still cost
// something, so a usage row is stored for it.
TEST_F(RunScenario, StopDuringTheStream) {
  // The stream stays open after its one item, so the run is certain to be inside the stream when
  // the stop arrives.
  openrouter->add_turn({text_item("partial")}, testing::StreamEnd::HoldUntilStopped);
  start();
  // The stop must not come before the delta. Otherwise the run could end before any text was
  // streamed, and there would be no partial answer to record.
  ASSERT_TRUE(sink.wait_for_event<ae::TextDelta>());
  run_stop.request_stop();
  RunResult result = finish();

  EXPECT_EQ(transcript(), R"json({"type":"run_started","run_id":"run-1","session_id":"session-1"}
{"type":"model_switched","from":null,"to":"openrouter:model/a","reason":null}
{"type":"step_started","step":1,"provider":"openrouter","model":"model/a","fallback_reason":null}
{"type":"text_delta","text":"partial"}
{"type":"run_finished","run_id":"run-1","outcome":{"kind":"cancelled"}}
)json");
  EXPECT_EQ(result.outcome, records::RunOutcome(ro::Cancelled{}));
  // The partial answer's usage is recorded, estimated, with the note "cancelled".
  auto events = store->events();
  // The row has no message id, since no message was made, and its fallback_reason field carries
  // the note on how the attempt ended. The model named is the one asked for, because the provider
  // had not yet reported one.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message_id, std::nullopt);
  EXPECT_EQ(events[0].fallback_reason, "cancelled");
  EXPECT_EQ(events[0].model_actual, "model/a");
  EXPECT_EQ(events[0].usage.output_tokens, 2u);  // 7 bytes / 4, rounded up
  EXPECT_EQ(events[0].usage.cost_source, records::CostSource::Estimated);
}

// A stop while the first of two tools runs. The run does not wait for the tool to wind down: it
// gives the call the result "cancelled", skips the second call, and still makes a tool message
// that answers both, so that no call in the conversation is left without a result.
TEST_F(RunScenario, StopDuringATool) {
  auto slow = add_tool("slow");
  auto wind_down = std::make_shared<testing::Gate>();
  // The invocation takes notice of the stop but ends only when the gate opens. It therefore
  // outlives the run, which shows that the run does not depend on the tool returning.
  slow->with_invoke(testing::invoke_until_stopped(wind_down));
  add_tool("fast");
  openrouter->add_turn({tool_call_item("call-1", "slow", "{}"), tool_call_item("call-2", "fast", "{}"),
                        done_item(usage_of(10, 10), "model/a")});
  start();
  // Makes sure the tool has started before the clock moves, so that the time added below falls
  // within the call.
  ASSERT_TRUE(slow->wait_for_invocations(1));
  // Becomes the duration_ms of 1500 in the call's result, measured on the manual clock without a
  // real wait.
  clock.advance(1500ms);
  run_stop.request_stop();
  RunResult result = finish();
  wind_down->open();  // the dropped invocation ends after the run

  // The skipped call is still announced with tool_call_requested, but it gets no decision and no
  // result event. Its text, "not run: the run was stopped", appears in the tool message alone.
  EXPECT_EQ(transcript(), R"json({"type":"run_started","run_id":"run-1","session_id":"session-1"}
{"type":"model_switched","from":null,"to":"openrouter:model/a","reason":null}
{"type":"step_started","step":1,"provider":"openrouter","model":"model/a","fallback_reason":null}
{"type":"usage","message_id":"<id-1>","provider":"openrouter","model_requested":"model/a","model_actual":"model/a","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":10,"reasoning_tokens":0,"image_count":0,"cost_usd":0.00003,"cost_source":"computed"}}
{"type":"message_done","message":{"id":"<id-1>","role":"assistant","parts":[{"type":"tool_call","id":"call-1","name":"slow","args":{}},{"type":"tool_call","id":"call-2","name":"fast","args":{}}],"model_requested":"model/a","model_actual":"model/a","provider":"openrouter","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":10,"reasoning_tokens":0,"image_count":0,"cost_usd":0.00003,"cost_source":"computed"}}}
{"type":"tool_call_requested","step":1,"call":{"id":"call-1","name":"slow","args":{}}}
{"type":"tool_decision","call_id":"call-1","tool":"slow","decision":"allow","by":"policy"}
{"type":"tool_result","call_id":"call-1","tool":"slow","is_error":true,"summary":"error: cancelled","duration_ms":1500}
{"type":"tool_call_requested","step":1,"call":{"id":"call-2","name":"fast","args":{}}}
{"type":"message_done","message":{"id":"<id-2>","role":"tool","parts":[{"type":"tool_result","call_id":"call-1","name":"slow","parts":[{"type":"text","text":"cancelled"}],"is_error":true},{"type":"tool_result","call_id":"call-2","name":"fast","parts":[{"type":"text","text":"not run: the run was stopped"}],"is_error":true}]}}
{"type":"run_finished","run_id":"run-1","outcome":{"kind":"cancelled"}}
)json");
  EXPECT_EQ(result.outcome, records::RunOutcome(ro::Cancelled{}));
  EXPECT_EQ(recorder->records().size(), 1u);  // the skipped call is not recorded
}

// A stop while the user is being asked. The open question is settled as a denial with the feedback
// "run stopped", so the call goes through the usual path of a denied call, with a decision, a
// result and a tool message, before the run ends as cancelled.
TEST_F(RunScenario, StopDuringAnApproval) {
  add_tool("t")->with_assessment(testing::assessment_of("t", records::PermissionClass::Execute));
  // No answer is scripted for the request, so it stays pending until something other than the user
  // ends it.
  approver->add_answer(std::nullopt);  // the user does not answer
  openrouter->add_turn({tool_call_item("call-1", "t", "{}"), done_item(usage_of(10, 10), "model/a")});
  start();
  // The event shows that the question is out, so the stop meets a pending approval and not an
  // earlier check.
  ASSERT_TRUE(sink.wait_for_event<ae::ApprovalPending>());
  run_stop.request_stop();
  RunResult result = finish();

  EXPECT_EQ(transcript(), R"json({"type":"run_started","run_id":"run-1","session_id":"session-1"}
{"type":"model_switched","from":null,"to":"openrouter:model/a","reason":null}
{"type":"step_started","step":1,"provider":"openrouter","model":"model/a","fallback_reason":null}
{"type":"usage","message_id":"<id-1>","provider":"openrouter","model_requested":"model/a","model_actual":"model/a","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":10,"reasoning_tokens":0,"image_count":0,"cost_usd":0.00003,"cost_source":"computed"}}
{"type":"message_done","message":{"id":"<id-1>","role":"assistant","parts":[{"type":"tool_call","id":"call-1","name":"t","args":{}}],"model_requested":"model/a","model_actual":"model/a","provider":"openrouter","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":10,"reasoning_tokens":0,"image_count":0,"cost_usd":0.00003,"cost_source":"computed"}}}
{"type":"tool_call_requested","step":1,"call":{"id":"call-1","name":"t","args":{}}}
{"type":"approval_pending","request":{"id":"<id-2>","run_id":"run-1","step":1,"call_id":"call-1","tool":"t","risk":"execute","model":"model/a","summary":"scripted call","reason":"execute action","detail":{"kind":"generic","args":{}},"session_grant_allowed":true,"always_allow_allowed":false,"run_grant_allowed":true}}
{"type":"tool_decision","call_id":"call-1","tool":"t","decision":"deny","by":"user"}
{"type":"tool_result","call_id":"call-1","tool":"t","is_error":true,"summary":"error: User denied this action. Feedback: run stopped","duration_ms":0}
{"type":"message_done","message":{"id":"<id-3>","role":"tool","parts":[{"type":"tool_result","call_id":"call-1","name":"t","parts":[{"type":"text","text":"User denied this action. Feedback: run stopped"}],"is_error":true}]}}
{"type":"run_finished","run_id":"run-1","outcome":{"kind":"cancelled"}}
)json");
  EXPECT_EQ(result.outcome, records::RunOutcome(ro::Cancelled{}));
  // The request was taken out of the broker as well. Left there, it would keep asking for a
  // decision on a run that is over.
  EXPECT_EQ(approver->broker().pending_count(), 0u);
}

// A stop during the delay before a retry: the sleep ends at once, no second attempt is made, and
// the run ends as cancelled. The provider_error event with its announced retry is already out at
// that point.
TEST_F(RunScenario, StopDuringARetryWait) {
  openrouter->add_turn({error_item(ProviderErrorKind::RateLimited, "Too many requests")});
  start();
  // A waiter on the manual clock means that the run is inside the delay. The clock is not advanced
  // in this test, so the stop alone can end the wait.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  run_stop.request_stop();
  RunResult result = finish();

  EXPECT_EQ(transcript(), R"json({"type":"run_started","run_id":"run-1","session_id":"session-1"}
{"type":"model_switched","from":null,"to":"openrouter:model/a","reason":null}
{"type":"step_started","step":1,"provider":"openrouter","model":"model/a","fallback_reason":null}
{"type":"provider_error","provider":"openrouter","model":"model/a","error":{"kind":"rate_limited","message":"Too many requests","status":null,"retry_after_ms":null,"generation_id":null},"action":"retry in 1000 ms"}
{"type":"run_finished","run_id":"run-1","outcome":{"kind":"cancelled"}}
)json");
  EXPECT_EQ(result.outcome, records::RunOutcome(ro::Cancelled{}));
  EXPECT_THAT(store->events(), IsEmpty());  // nothing was streamed
}

// The emergency stop while the user is being asked: the broker denies every pending request, the denial
// names the emergency stop, and the run ends e_stopped.
TEST_F(RunScenario, EmergencyStopDuringAnApproval) {
  // The execute class makes the policy ask, so the run stops at the first call and waits for the
  // user.
  add_tool("t")->with_assessment(testing::assessment_of("t", records::PermissionClass::Execute));
  approver->add_answer(std::nullopt);
  // The second call shows what becomes of the calls behind the one that was denied: it is skipped
  // and not asked about.
  openrouter->add_turn({tool_call_item("call-1", "t", "{}"), tool_call_item("call-2", "t", "{}"),
                        done_item(usage_of(10, 10), "model/a")});
  start();
  ASSERT_TRUE(sink.wait_for_event<ae::ApprovalPending>());
  // The latch is set before the pending requests are denied. When the answer reaches the run, the
  // emergency stop is already in force, and the run can tell it from an ordinary denial.
  latch->latch_estop();
  approver->broker().deny_all_pending("");
  RunResult result = finish();

  // Compared with a plain stop during an approval, the text names the emergency stop in place of
  // the user's feedback and the outcome is e_stopped. The second call is requested and then
  // answered with "not run: the run was stopped", without a decision or a result event.
  EXPECT_EQ(transcript(), R"json({"type":"run_started","run_id":"run-1","session_id":"session-1"}
{"type":"model_switched","from":null,"to":"openrouter:model/a","reason":null}
{"type":"step_started","step":1,"provider":"openrouter","model":"model/a","fallback_reason":null}
{"type":"usage","message_id":"<id-1>","provider":"openrouter","model_requested":"model/a","model_actual":"model/a","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":10,"reasoning_tokens":0,"image_count":0,"cost_usd":0.00003,"cost_source":"computed"}}
{"type":"message_done","message":{"id":"<id-1>","role":"assistant","parts":[{"type":"tool_call","id":"call-1","name":"t","args":{}},{"type":"tool_call","id":"call-2","name":"t","args":{}}],"model_requested":"model/a","model_actual":"model/a","provider":"openrouter","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":10,"reasoning_tokens":0,"image_count":0,"cost_usd":0.00003,"cost_source":"computed"}}}
{"type":"tool_call_requested","step":1,"call":{"id":"call-1","name":"t","args":{}}}
{"type":"approval_pending","request":{"id":"<id-2>","run_id":"run-1","step":1,"call_id":"call-1","tool":"t","risk":"execute","model":"model/a","summary":"scripted call","reason":"execute action","detail":{"kind":"generic","args":{}},"session_grant_allowed":true,"always_allow_allowed":false,"run_grant_allowed":true}}
{"type":"tool_decision","call_id":"call-1","tool":"t","decision":"deny","by":"user"}
{"type":"tool_result","call_id":"call-1","tool":"t","is_error":true,"summary":"error: Denied: emergency stop","duration_ms":0}
{"type":"tool_call_requested","step":1,"call":{"id":"call-2","name":"t","args":{}}}
{"type":"message_done","message":{"id":"<id-3>","role":"tool","parts":[{"type":"tool_result","call_id":"call-1","name":"t","parts":[{"type":"text","text":"Denied: emergency stop"}],"is_error":true},{"type":"tool_result","call_id":"call-2","name":"t","parts":[{"type":"text","text":"not run: the run was stopped"}],"is_error":true}]}}
{"type":"run_finished","run_id":"run-1","outcome":{"kind":"e_stopped"}}
)json");
  EXPECT_EQ(result.outcome, records::RunOutcome(ro::EStopped{}));
}

// The emergency stop reaches a running tool without anyone stopping the run's own token. The
// invocation is given up like one that was cancelled, and the latch then makes the outcome
// e_stopped and not cancelled.
TEST_F(RunScenario, EmergencyStopDuringATool) {
  auto slow = add_tool("slow");
  // Keeps the invocation alive past the end of the run. It is opened once the run has finished, so
  // that the tool's thread can end.
  auto wind_down = std::make_shared<testing::Gate>();
  slow->with_invoke(testing::invoke_until_stopped(wind_down));
  openrouter->add_turn({tool_call_item("call-1", "slow", "{}"), done_item(usage_of(10, 10), "model/a")});
  start();
  // Without this wait the latch could be set before the call began, and the call would be denied
  // and not cancelled.
  ASSERT_TRUE(slow->wait_for_invocations(1));
  latch->latch_estop();
  RunResult result = finish();
  wind_down->open();

  EXPECT_EQ(result.outcome, records::RunOutcome(ro::EStopped{}));
  EXPECT_FALSE(run_stop.stop_requested()) << "the run's own token is left alone";
  auto results = sink.events();
  // The tool's result has the same text as after a plain stop. Only the outcome of the run tells
  // the two apart.
  EXPECT_TRUE(std::ranges::any_of(results, [](const records::AgentEvent& e) {
    auto* r = std::get_if<ae::ToolResult>(&e);
    return r && r->summary == "error: cancelled";
  }));
}

// A pause that is already set when the run starts. The run announces itself and then holds before
// it selects a model, so changes made to the models or budgets during the pause can still count
// for the step.
TEST_F(RunScenario, PauseBeforeAStepAndResume) {
  // Set before the run starts, so the first safe point is sure to find it.
  config.tool_context.pause.replace_pause_reason("Paused by the user");
  openrouter->add_turn({text_item("Hi"), done_item(usage_of(10, 1), "model/a")});
  start();
  ASSERT_TRUE(sink.wait_for_event<ae::Paused>());
  config.tool_context.pause.replace_pause_reason("Taken over by the user");  // a new reason: no new event
  // A short real wait that gives the run time to go on by mistake. The model_switched event is
  // what would come next, so its absence shows that replacing the reason did not let the run
  // through.
  EXPECT_FALSE(sink.wait_for_event<ae::ModelSwitched>(50ms));
  config.tool_context.pause.replace_pause_reason(std::nullopt);
  RunResult result = finish();

  // The paused event keeps the first reason although the gate held another one by the time of the
  // resumption. From model_switched onwards the run looks like one that was not paused.
  EXPECT_EQ(transcript(), R"json({"type":"run_started","run_id":"run-1","session_id":"session-1"}
{"type":"paused","reason":"Paused by the user"}
{"type":"resumed"}
{"type":"model_switched","from":null,"to":"openrouter:model/a","reason":null}
{"type":"step_started","step":1,"provider":"openrouter","model":"model/a","fallback_reason":null}
{"type":"text_delta","text":"Hi"}
{"type":"usage","message_id":"<id-1>","provider":"openrouter","model_requested":"model/a","model_actual":"model/a","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":1,"reasoning_tokens":0,"image_count":0,"cost_usd":0.000012,"cost_source":"computed"}}
{"type":"message_done","message":{"id":"<id-1>","role":"assistant","parts":[{"type":"text","text":"Hi"}],"model_requested":"model/a","model_actual":"model/a","provider":"openrouter","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":1,"reasoning_tokens":0,"image_count":0,"cost_usd":0.000012,"cost_source":"computed"}}}
{"type":"run_finished","run_id":"run-1","outcome":{"kind":"completed"}}
)json");
  EXPECT_EQ(result.outcome, records::RunOutcome(ro::Completed{}));
}

// A pause set while a tool runs (as the takeover guard does) lets that call finish; the next call is
// requested, then waits until the run is resumed.
TEST_F(RunScenario, PauseBetweenToolCalls) {
  // Copies of the gate act on the same pause: this one clears it further down, and another, held
  // by the tool, sets it.
  tools::PauseGate gate = config.tool_context.pause;
  // The tool pauses its own run from inside the call, which places the pause exactly between the
  // two calls with no timing involved. The lambda is mutable because it changes the gate through
  // its own captured copy.
  add_tool("first")->with_invoke([gate](const base::json::Value&, std::stop_token) mutable {
    gate.pause_if_running("Paused by the user");
    return tools::tool_text("first done");
  });
  auto second = add_tool("second");
  openrouter->add_turn({tool_call_item("call-1", "first", "{}"), tool_call_item("call-2", "second", "{}"),
                        done_item(usage_of(10, 10), "model/a")});
  openrouter->add_turn({done_item(usage_of(10, 1), "model/a")});
  start();
  ASSERT_TRUE(sink.wait_for_event<ae::Paused>());
  // The second call has been announced at this point but has not run. It is held until the gate is
  // cleared below.
  EXPECT_EQ(second->invocations(), 0u);
  gate.replace_pause_reason(std::nullopt);
  RunResult result = finish();

  // The pause sits between the second call's request and its decision. The policy is therefore
  // consulted after the resumption, and a rule changed during the pause would apply to the waiting
  // call. The first call's result is reported before the pause, since a pause does not interrupt a
  // tool.
  EXPECT_EQ(transcript(), R"json({"type":"run_started","run_id":"run-1","session_id":"session-1"}
{"type":"model_switched","from":null,"to":"openrouter:model/a","reason":null}
{"type":"step_started","step":1,"provider":"openrouter","model":"model/a","fallback_reason":null}
{"type":"usage","message_id":"<id-1>","provider":"openrouter","model_requested":"model/a","model_actual":"model/a","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":10,"reasoning_tokens":0,"image_count":0,"cost_usd":0.00003,"cost_source":"computed"}}
{"type":"message_done","message":{"id":"<id-1>","role":"assistant","parts":[{"type":"tool_call","id":"call-1","name":"first","args":{}},{"type":"tool_call","id":"call-2","name":"second","args":{}}],"model_requested":"model/a","model_actual":"model/a","provider":"openrouter","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":10,"reasoning_tokens":0,"image_count":0,"cost_usd":0.00003,"cost_source":"computed"}}}
{"type":"tool_call_requested","step":1,"call":{"id":"call-1","name":"first","args":{}}}
{"type":"tool_decision","call_id":"call-1","tool":"first","decision":"allow","by":"policy"}
{"type":"tool_result","call_id":"call-1","tool":"first","is_error":false,"summary":"first done","duration_ms":0}
{"type":"tool_call_requested","step":1,"call":{"id":"call-2","name":"second","args":{}}}
{"type":"paused","reason":"Paused by the user"}
{"type":"resumed"}
{"type":"tool_decision","call_id":"call-2","tool":"second","decision":"allow","by":"policy"}
{"type":"tool_result","call_id":"call-2","tool":"second","is_error":false,"summary":"ok","duration_ms":0}
{"type":"message_done","message":{"id":"<id-2>","role":"tool","parts":[{"type":"tool_result","call_id":"call-1","name":"first","parts":[{"type":"text","text":"first done"}],"is_error":false},{"type":"tool_result","call_id":"call-2","name":"second","parts":[{"type":"text","text":"ok"}],"is_error":false}]}}
{"type":"step_started","step":2,"provider":"openrouter","model":"model/a","fallback_reason":null}
{"type":"usage","message_id":"<id-3>","provider":"openrouter","model_requested":"model/a","model_actual":"model/a","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":1,"reasoning_tokens":0,"image_count":0,"cost_usd":0.000012,"cost_source":"computed"}}
{"type":"message_done","message":{"id":"<id-3>","role":"assistant","parts":[],"model_requested":"model/a","model_actual":"model/a","provider":"openrouter","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":1,"reasoning_tokens":0,"image_count":0,"cost_usd":0.000012,"cost_source":"computed"}}}
{"type":"run_finished","run_id":"run-1","outcome":{"kind":"completed"}}
)json");
  EXPECT_EQ(result.outcome, records::RunOutcome(ro::Completed{}));
  // Once and not twice: the call that waited was continued, not started again.
  EXPECT_EQ(second->invocations(), 1u);
}

// Stopping a paused run ends the wait without a resumed event, because the run did not go on. No
// model was selected and no step was started, so the transcript goes straight from paused to
// run_finished.
TEST_F(RunScenario, PausedRunStoppedWithoutResuming) {
  config.tool_context.pause.replace_pause_reason("Paused by the user");
  start();
  ASSERT_TRUE(sink.wait_for_event<ae::Paused>());
  run_stop.request_stop();
  RunResult result = finish();

  EXPECT_EQ(transcript(), R"json({"type":"run_started","run_id":"run-1","session_id":"session-1"}
{"type":"paused","reason":"Paused by the user"}
{"type":"run_finished","run_id":"run-1","outcome":{"kind":"cancelled"}}
)json");
  EXPECT_EQ(result.outcome, records::RunOutcome(ro::Cancelled{}));
  // The provider was not called at all, so stopping a run that is paused before its first step
  // costs nothing.
  EXPECT_TRUE(openrouter->requests().empty());
}

// The limit on failed steps in a row is 3, and the run is paused when the count goes past it.
// Steps 1 to 3 bring the count to 3 and the run goes on; step 4 makes it 4, and the run ends after
// that step's tool message.
TEST_F(RunScenario, FourFailedToolStepsPauseTheRun) {
  // `nope` is not registered, so each of these steps consists of a single failed call.
  for (int i = 1; i <= 4; ++i)
    openrouter->add_turn(
        {tool_call_item(fmt::format("call-{}", i), "nope", "{}"), done_item(usage_of(10, 10), "model/a")});
  RunResult result = run();

  // The fourth step is complete, with its tool message, before the run ends. The conversation can
  // therefore be taken up again without a call that lacks a result.
  EXPECT_EQ(transcript(), R"json({"type":"run_started","run_id":"run-1","session_id":"session-1"}
{"type":"model_switched","from":null,"to":"openrouter:model/a","reason":null}
{"type":"step_started","step":1,"provider":"openrouter","model":"model/a","fallback_reason":null}
{"type":"usage","message_id":"<id-1>","provider":"openrouter","model_requested":"model/a","model_actual":"model/a","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":10,"reasoning_tokens":0,"image_count":0,"cost_usd":0.00003,"cost_source":"computed"}}
{"type":"message_done","message":{"id":"<id-1>","role":"assistant","parts":[{"type":"tool_call","id":"call-1","name":"nope","args":{}}],"model_requested":"model/a","model_actual":"model/a","provider":"openrouter","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":10,"reasoning_tokens":0,"image_count":0,"cost_usd":0.00003,"cost_source":"computed"}}}
{"type":"tool_call_requested","step":1,"call":{"id":"call-1","name":"nope","args":{}}}
{"type":"tool_result","call_id":"call-1","tool":"nope","is_error":true,"summary":"error: unknown tool `nope`","duration_ms":0}
{"type":"message_done","message":{"id":"<id-2>","role":"tool","parts":[{"type":"tool_result","call_id":"call-1","name":"nope","parts":[{"type":"text","text":"unknown tool `nope`"}],"is_error":true}]}}
{"type":"step_started","step":2,"provider":"openrouter","model":"model/a","fallback_reason":null}
{"type":"usage","message_id":"<id-3>","provider":"openrouter","model_requested":"model/a","model_actual":"model/a","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":10,"reasoning_tokens":0,"image_count":0,"cost_usd":0.00003,"cost_source":"computed"}}
{"type":"message_done","message":{"id":"<id-3>","role":"assistant","parts":[{"type":"tool_call","id":"call-2","name":"nope","args":{}}],"model_requested":"model/a","model_actual":"model/a","provider":"openrouter","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":10,"reasoning_tokens":0,"image_count":0,"cost_usd":0.00003,"cost_source":"computed"}}}
{"type":"tool_call_requested","step":2,"call":{"id":"call-2","name":"nope","args":{}}}
{"type":"tool_result","call_id":"call-2","tool":"nope","is_error":true,"summary":"error: unknown tool `nope`","duration_ms":0}
{"type":"message_done","message":{"id":"<id-4>","role":"tool","parts":[{"type":"tool_result","call_id":"call-2","name":"nope","parts":[{"type":"text","text":"unknown tool `nope`"}],"is_error":true}]}}
{"type":"step_started","step":3,"provider":"openrouter","model":"model/a","fallback_reason":null}
{"type":"usage","message_id":"<id-5>","provider":"openrouter","model_requested":"model/a","model_actual":"model/a","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":10,"reasoning_tokens":0,"image_count":0,"cost_usd":0.00003,"cost_source":"computed"}}
{"type":"message_done","message":{"id":"<id-5>","role":"assistant","parts":[{"type":"tool_call","id":"call-3","name":"nope","args":{}}],"model_requested":"model/a","model_actual":"model/a","provider":"openrouter","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":10,"reasoning_tokens":0,"image_count":0,"cost_usd":0.00003,"cost_source":"computed"}}}
{"type":"tool_call_requested","step":3,"call":{"id":"call-3","name":"nope","args":{}}}
{"type":"tool_result","call_id":"call-3","tool":"nope","is_error":true,"summary":"error: unknown tool `nope`","duration_ms":0}
{"type":"message_done","message":{"id":"<id-6>","role":"tool","parts":[{"type":"tool_result","call_id":"call-3","name":"nope","parts":[{"type":"text","text":"unknown tool `nope`"}],"is_error":true}]}}
{"type":"step_started","step":4,"provider":"openrouter","model":"model/a","fallback_reason":null}
{"type":"usage","message_id":"<id-7>","provider":"openrouter","model_requested":"model/a","model_actual":"model/a","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":10,"reasoning_tokens":0,"image_count":0,"cost_usd":0.00003,"cost_source":"computed"}}
{"type":"message_done","message":{"id":"<id-7>","role":"assistant","parts":[{"type":"tool_call","id":"call-4","name":"nope","args":{}}],"model_requested":"model/a","model_actual":"model/a","provider":"openrouter","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":10,"reasoning_tokens":0,"image_count":0,"cost_usd":0.00003,"cost_source":"computed"}}}
{"type":"tool_call_requested","step":4,"call":{"id":"call-4","name":"nope","args":{}}}
{"type":"tool_result","call_id":"call-4","tool":"nope","is_error":true,"summary":"error: unknown tool `nope`","duration_ms":0}
{"type":"message_done","message":{"id":"<id-8>","role":"tool","parts":[{"type":"tool_result","call_id":"call-4","name":"nope","parts":[{"type":"text","text":"unknown tool `nope`"}],"is_error":true}]}}
{"type":"run_finished","run_id":"run-1","outcome":{"kind":"paused","reason":"more than 3 consecutive failed tool steps"}}
)json");
  EXPECT_EQ(result.outcome, records::RunOutcome(ro::Paused{"more than 3 consecutive failed tool steps"}));
  // The four scripted turns were used up, so the run did not stop a step too early.
  EXPECT_EQ(openrouter->turns_left(), 0u);
}

// A step counts as failed when none of its calls succeeds, and a step with one success sets the
// count back to 0. Seven of the steps here contain a failed call, or more than twice the limit,
// and the run still completes.
TEST_F(RunScenario, ASuccessfulCallResetsTheFailedStepCount) {
  add_tool("t");
  // Brings the count to 3, the highest value at which the run still goes on.
  for (int i = 1; i <= 3; ++i)
    openrouter->add_turn(
        {tool_call_item(fmt::format("bad-{}", i), "nope", "{}"), done_item(usage_of(1, 1), "model/a")});
  // A mixed step: one call succeeds and one fails. If the failure counted, the count would reach 4
  // and the run would be paused here. The failed call comes last, so the success counts whatever
  // follows it in the step.
  openrouter->add_turn({tool_call_item("good", "t", "{}"), tool_call_item("bad-4", "nope", "{}"),
                        done_item(usage_of(1, 1), "model/a")});
  // Three more failures after the reset bring the count to 3 again and not to 6 or 7.
  for (int i = 5; i <= 7; ++i)
    openrouter->add_turn(
        {tool_call_item(fmt::format("bad-{}", i), "nope", "{}"), done_item(usage_of(1, 1), "model/a")});
  openrouter->add_turn({text_item("giving up"), done_item(usage_of(1, 1), "model/a")});
  RunResult result = run();

  EXPECT_EQ(result.outcome, records::RunOutcome(ro::Completed{}));
  // An early pause would leave turns in the script, so this confirms that the run went through the
  // whole sequence.
  EXPECT_EQ(openrouter->turns_left(), 0u);
}

// The limit is looked at between steps: the calls of the last allowed step still run and their
// results are put into a tool message, and only the next model call is left out.
TEST_F(RunScenario, MaxStepsEndsAfterTheToolMessage) {
  // One model call is allowed. Its answer asks for a tool, so the run would need a second step to
  // complete.
  config.limits.max_steps = 1;
  add_tool("t");
  openrouter->add_turn({tool_call_item("call-1", "t", "{}"), done_item(usage_of(1, 1), "model/a")});
  RunResult result = run();

  EXPECT_EQ(result.outcome, records::RunOutcome(ro::MaxSteps{}));
  // The assistant's calls and the tool message that answers them. Ending before the second would
  // leave an unanswered call in the conversation.
  ASSERT_EQ(result.new_messages.size(), 2u);
  EXPECT_EQ(result.new_messages[1].role, records::Role::Tool);
}

// An answer whose message the sink could not keep runs none of its calls: the run ends there, paused
// with the store's error, and makes no tool message. An answer without calls still ends the run as it
// would.
TEST_F(RunScenario, AnAnswerThatWasNotKeptRunsNoneOfItsCalls) {
  // The tool is registered and would be allowed, so the calls fail to run for no other reason than
  // the message that was not kept.
  auto tool = add_tool("t");
  openrouter->add_turn({text_item("Let me look."), tool_call_item("call-1", "t", "{}"),
                        tool_call_item("call-2", "t", "{}"), done_item(usage_of(1, 1), "model/a")});
  // Makes the sink report through not_kept that messages are lost from now on, with this text as
  // the reason. The run repeats the text in its outcome.
  sink.lose_messages("sqlite: database or disk is full");
  RunResult result = run();

  EXPECT_EQ(result.outcome, records::RunOutcome(ro::Paused{
                                "the model's answer could not be saved (sqlite: database or disk is "
                                "full), so its tool calls were not run"}));
  EXPECT_EQ(tool->invocations(), 0u);
  // The answer is still handed back in the result, although the sink could not keep it. There is
  // no tool message, because no call was taken up.
  ASSERT_EQ(result.new_messages.size(), 1u);
  EXPECT_EQ(result.new_messages[0].role, records::Role::Assistant);
  // The run ends before the first call is even announced, so the front end does not show a call
  // that will not happen.
  for (const records::AgentEvent& event : sink.events())
    EXPECT_FALSE(std::holds_alternative<ae::ToolCallRequested>(event)) << base::json::to_json(event);
  EXPECT_THAT(recorder->records(), IsEmpty());

  // Drops the first run's events before the second run, whose answer has no tool calls.
  sink.clear();
  openrouter->add_turn({text_item("Hello."), done_item(usage_of(1, 1), "model/a")});
  EXPECT_EQ(run().outcome, records::RunOutcome(ro::Completed{}));
}

// Model a is rate limited twice (retried once, then left), model b breaks off after some text (usage
// recorded, stream reset, retried) and fails again: the fourth failure uses up the turn's attempts.
TEST_F(RunScenario, FourFailedAttemptsPauseTheRun) {
  // Two failures for model a: the first is judged with no earlier failure and retried, the second
  // with one, and the engine moves on.
  openrouter->add_turn({error_item(ProviderErrorKind::RateLimited, "Too many requests")});
  openrouter->add_turn({error_item(ProviderErrorKind::RateLimited, "Too many requests")});
  // Ten bytes of text arrive before the error. That makes this attempt different from the other
  // three: it has a partial answer to take back with stream_reset, and usage to record.
  openrouter->add_turn({text_item("0123456789"), error_item(ProviderErrorKind::Server, "upstream failed")});
  openrouter->add_turn({error_item(ProviderErrorKind::Server, "upstream failed")});
  start();
  // Each retry delay is awaited once its provider_error is out, so the waiter seen is the new one.
  ASSERT_TRUE(sink.wait_for_event<ae::ProviderError>(10s, 1));
  // The run must be asleep before the clock moves. Time added before the sleep starts would not
  // count towards it, and the test would hang.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  // Exactly the announced delay of 1000 ms.
  clock.advance(1s);
  // Waits for the third error and not the second. The second moved on to model b without a delay,
  // so there was nothing to advance the clock for; the third is model b's broken stream, which is
  // retried after a delay again.
  ASSERT_TRUE(sink.wait_for_event<ae::ProviderError>(10s, 3));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(1s);
  RunResult result = finish();

  // The step number stays 1 through the four attempts, because they belong to one turn. The last
  // provider_error still names the next model, since the engine decides on that failure alone; the
  // limit on the turn's attempts is applied afterwards. The outcome joins the turn's error lines
  // in the order of the failures.
  EXPECT_EQ(transcript(), R"json({"type":"run_started","run_id":"run-1","session_id":"session-1"}
{"type":"model_switched","from":null,"to":"openrouter:model/a","reason":null}
{"type":"step_started","step":1,"provider":"openrouter","model":"model/a","fallback_reason":null}
{"type":"provider_error","provider":"openrouter","model":"model/a","error":{"kind":"rate_limited","message":"Too many requests","status":null,"retry_after_ms":null,"generation_id":null},"action":"retry in 1000 ms"}
{"type":"step_started","step":1,"provider":"openrouter","model":"model/a","fallback_reason":null}
{"type":"provider_error","provider":"openrouter","model":"model/a","error":{"kind":"rate_limited","message":"Too many requests","status":null,"retry_after_ms":null,"generation_id":null},"action":"next model (rate limited)"}
{"type":"model_switched","from":"openrouter:model/a","to":"openrouter:model/b","reason":"rate limited"}
{"type":"step_started","step":1,"provider":"openrouter","model":"model/b","fallback_reason":"rate limited"}
{"type":"text_delta","text":"0123456789"}
{"type":"stream_reset","reason":"upstream failed"}
{"type":"provider_error","provider":"openrouter","model":"model/b","error":{"kind":"server","message":"upstream failed","status":null,"retry_after_ms":null,"generation_id":null},"action":"retry in 1000 ms"}
{"type":"step_started","step":1,"provider":"openrouter","model":"model/b","fallback_reason":"rate limited"}
{"type":"provider_error","provider":"openrouter","model":"model/b","error":{"kind":"server","message":"upstream failed","status":null,"retry_after_ms":null,"generation_id":null},"action":"next model (server error)"}
{"type":"run_finished","run_id":"run-1","outcome":{"kind":"paused","reason":"4 attempts failed: openrouter:model/a: RateLimited Too many requests | openrouter:model/a: RateLimited Too many requests | openrouter:model/b: Server upstream failed | openrouter:model/b: Server upstream failed"}}
)json");
  ASSERT_TRUE(std::holds_alternative<ro::Paused>(result.outcome));
  auto events = store->events();
  // One row for four attempts: the three that failed before any text have no usage to store.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fallback_reason, "interrupted: Server");
  // 10 bytes / 4 = 2.5, rounded up to 3.
  EXPECT_EQ(events[0].usage.output_tokens, 3u);
  EXPECT_EQ(events[0].usage.cost_source, records::CostSource::Estimated);
  EXPECT_TRUE(events[0].usage.cost_usd.has_value());
}

// Model a overflows its context: the turn moves to b, which answers; the next step stays on b without
// another model_switched, and the message carries the reason.
TEST_F(RunScenario, ModelSwitchAfterAContextOverflow) {
  // The tool call makes the run take a second step, which is needed to see whether it returns to
  // model a.
  add_tool("t");
  // The one turn scripted for model a. The error leads straight to the next model without a delay,
  // so the test does not have to move the clock.
  openrouter->add_turn({error_item(ProviderErrorKind::ContextTooLong, "maximum context length exceeded")});
  openrouter->add_turn({tool_call_item("call-1", "t", "{}"), done_item(usage_of(10, 10), "model/b")});
  openrouter->add_turn({text_item("ok"), done_item(usage_of(10, 1), "model/b")});
  RunResult result = run();

  // The switch is reported once, in the first step. The second step starts on model b and repeats
  // the reason without another model_switched, and both of model b's messages carry it. The costs
  // are at model b's rates of 0.5 and 1.0: 10 * 0.5 + 10 * 1.0 = 15, so 0.000015 USD, and 10 * 0.5
  // + 1 * 1.0 = 6, so 6e-6.
  EXPECT_EQ(transcript(), R"json({"type":"run_started","run_id":"run-1","session_id":"session-1"}
{"type":"model_switched","from":null,"to":"openrouter:model/a","reason":null}
{"type":"step_started","step":1,"provider":"openrouter","model":"model/a","fallback_reason":null}
{"type":"provider_error","provider":"openrouter","model":"model/a","error":{"kind":"context_too_long","message":"maximum context length exceeded","status":null,"retry_after_ms":null,"generation_id":null},"action":"next model (context too long)"}
{"type":"model_switched","from":"openrouter:model/a","to":"openrouter:model/b","reason":"context too long"}
{"type":"step_started","step":1,"provider":"openrouter","model":"model/b","fallback_reason":"context too long"}
{"type":"usage","message_id":"<id-1>","provider":"openrouter","model_requested":"model/b","model_actual":"model/b","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":10,"reasoning_tokens":0,"image_count":0,"cost_usd":0.000015,"cost_source":"computed"}}
{"type":"message_done","message":{"id":"<id-1>","role":"assistant","parts":[{"type":"tool_call","id":"call-1","name":"t","args":{}}],"model_requested":"model/b","model_actual":"model/b","provider":"openrouter","fallback_reason":"context too long","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":10,"reasoning_tokens":0,"image_count":0,"cost_usd":0.000015,"cost_source":"computed"}}}
{"type":"tool_call_requested","step":1,"call":{"id":"call-1","name":"t","args":{}}}
{"type":"tool_decision","call_id":"call-1","tool":"t","decision":"allow","by":"policy"}
{"type":"tool_result","call_id":"call-1","tool":"t","is_error":false,"summary":"ok","duration_ms":0}
{"type":"message_done","message":{"id":"<id-2>","role":"tool","parts":[{"type":"tool_result","call_id":"call-1","name":"t","parts":[{"type":"text","text":"ok"}],"is_error":false}]}}
{"type":"step_started","step":2,"provider":"openrouter","model":"model/b","fallback_reason":"context too long"}
{"type":"text_delta","text":"ok"}
{"type":"usage","message_id":"<id-3>","provider":"openrouter","model_requested":"model/b","model_actual":"model/b","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":1,"reasoning_tokens":0,"image_count":0,"cost_usd":6e-6,"cost_source":"computed"}}
{"type":"message_done","message":{"id":"<id-3>","role":"assistant","parts":[{"type":"text","text":"ok"}],"model_requested":"model/b","model_actual":"model/b","provider":"openrouter","fallback_reason":"context too long","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":1,"reasoning_tokens":0,"image_count":0,"cost_usd":6e-6,"cost_source":"computed"}}}
{"type":"run_finished","run_id":"run-1","outcome":{"kind":"completed"}}
)json");
  EXPECT_EQ(result.outcome, records::RunOutcome(ro::Completed{}));
  auto events = store->events();
  ASSERT_EQ(events.size(), 2u);
  // The stored row keeps the reason too, and it names model b as the model requested: the field
  // means the model that this call asked for, not the first one in the chain.
  EXPECT_EQ(events[0].fallback_reason, "context too long");
  EXPECT_EQ(events[0].model_requested, "model/b");
}

// A hard limit that is already used up ends the run before a model is selected. The detail lists
// the budgets that are past their soft or hard level, with the amount spent to four decimals and
// the limit to two.
TEST_F(RunScenario, BudgetReachedNamesTheLimits) {
  // Three scopes with different fates: the run is over its hard limit, the day is between its soft
  // and hard levels, and the month is far below both and is left out of the detail.
  set_budgets({{.scope = records::BudgetScope::Run, .hard_usd = 2.0},
               {.scope = records::BudgetScope::Day, .hard_usd = 5.0},
               {.scope = records::BudgetScope::Month, .hard_usd = 50.0}});
  // Recorded under the id that the coming run will use, so it counts towards the run budget as
  // well as the day and the month. It shows as $2.0412, cut to four decimals.
  spend(2.04123, {.run_id = identity.run_id});  // this run: over its hard limit
  // Has no run id of this run, so it adds to the day and the month alone: 2.04123 + 2.45877 = 4.5.
  spend(2.45877);                               // the day then at 4.5, over its soft level
  RunResult result = run();

  EXPECT_EQ(transcript(), R"json({"type":"run_started","run_id":"run-1","session_id":"session-1"}
{"type":"run_finished","run_id":"run-1","outcome":{"kind":"budget_reached","detail":"Run $2.0412/$2.00, Day $4.5000/$5.00"}}
)json");
  EXPECT_EQ(result.outcome, records::RunOutcome(ro::BudgetReached{"Run $2.0412/$2.00, Day $4.5000/$5.00"}));
  // The provider was not called: the budgets are checked before money is spent.
  EXPECT_TRUE(openrouter->requests().empty());
}

// When the usage store fails just as the limits are to be listed, the detail is empty.
TEST_F(RunScenario, BudgetReachedWithoutAStoreHasNoDetail) {
  // Spending 3.0 against a hard limit of 2.0, so the run is stopped by its budget whether or not
  // the limits can be listed.
  set_budgets({{.scope = records::BudgetScope::Run, .hard_usd = 2.0}});
  spend(3.0, {.run_id = identity.run_id});
  // The output estimate and the spending read before the selection still succeed; the listing after it
  // finds the store failing.
  store->fail_queries("disk I/O error", /*after=*/2);
  RunResult result = run();
  // The outcome is still budget_reached. The failure of the store costs the detail and not the
  // decision.
  EXPECT_EQ(result.outcome, records::RunOutcome(ro::BudgetReached{""}));
}

// A soft budget warns with every status and the call goes ahead.
// A prompt of 4 tokens ("hello" and "Be brief.", 14 bytes) and an output estimate of 4998 tokens (the
// calls recorded) at model/a's 1.0 in and 2.0 out project the call at 0.01 USD.
TEST_F(RunScenario, SoftBudgetWarnsAndProceeds) {
  // Part of the prompt that is estimated: 9 bytes here and 5 in the user's "hello" make 14, and 14
  // / 4 is rounded up to 4 tokens.
  config.system_prompt = "Be brief.";
  // Leaves room for the output estimate of 4998 tokens. The estimate is held to a cap, and under a
  // lower one the projected cost would not come out at 0.01 USD: (4 * 1.0 + 4998 * 2.0) / 1e6 =
  // 0.01.
  config.limits.max_tokens = 5000;
  // The day's budget is set to warn only, so passing its soft level does not change the model. The
  // month keeps the default action, which includes a downgrade, but stays below its soft level, so
  // that action is not taken.
  set_budgets(
      {{.scope = records::BudgetScope::Day, .hard_usd = 5.0, .action_on_soft = records::SoftAction::Warn},
       {.scope = records::BudgetScope::Month, .hard_usd = 50.0}});
  // Both recorded calls have the same output, so the percentile that the estimate takes is 4998
  // however the calls are ranked.
  spend(5.5, {.output_tokens = 4998});  // earlier this month
  // Moves to another day of the same month. The first amount then counts for the month and no
  // longer for the day.
  clock.advance(std::chrono::days(14));
  spend(4.5, {.output_tokens = 4998});  // today
  openrouter->add_turn({text_item("Hi"), done_item(usage_of(10, 1), "model/a")});
  RunResult result = run();

  // The warning comes before the model is chosen and lists both budgets, also the one that is
  // fine. The day is at 4.5 and projected at 4.51, above its soft level of 4.0; the month is at
  // 5.5 + 4.5 = 10.0 and projected at 10.01, below 40.0. The soft levels, which the test does not
  // set, come out at 80 percent of the hard ones.
  EXPECT_EQ(transcript(), R"json({"type":"run_started","run_id":"run-1","session_id":"session-1"}
{"type":"budget_warning","statuses":[{"scope":"day","provider":null,"spent_usd":4.5,"projected_usd":4.51,"soft_usd":4.0,"hard_usd":5.0,"level":"soft","action_on_soft":"warn"},{"scope":"month","provider":null,"spent_usd":10.0,"projected_usd":10.01,"soft_usd":40.0,"hard_usd":50.0,"level":"ok","action_on_soft":"warn_and_downgrade"}]}
{"type":"model_switched","from":null,"to":"openrouter:model/a","reason":null}
{"type":"step_started","step":1,"provider":"openrouter","model":"model/a","fallback_reason":null}
{"type":"text_delta","text":"Hi"}
{"type":"usage","message_id":"<id-1>","provider":"openrouter","model_requested":"model/a","model_actual":"model/a","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":1,"reasoning_tokens":0,"image_count":0,"cost_usd":0.000012,"cost_source":"computed"}}
{"type":"message_done","message":{"id":"<id-1>","role":"assistant","parts":[{"type":"text","text":"Hi"}],"model_requested":"model/a","model_actual":"model/a","provider":"openrouter","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":1,"reasoning_tokens":0,"image_count":0,"cost_usd":0.000012,"cost_source":"computed"}}}
{"type":"run_finished","run_id":"run-1","outcome":{"kind":"completed"}}
)json");
  EXPECT_EQ(result.outcome, records::RunOutcome(ro::Completed{}));
}

// With no chain entry to choose from, the run ends at its first selection: no model_switched, no
// step_started and no provider call.
TEST_F(RunScenario, NoModelForAnEmptyChain) {
  // Clears the chain in the shared state under its lock, which is where the run reads it.
  fallback->with_lock([](fallback::FallbackState& state) { state.config.chain.clear(); });
  RunResult result = run();

  EXPECT_EQ(transcript(), R"json({"type":"run_started","run_id":"run-1","session_id":"session-1"}
{"type":"run_finished","run_id":"run-1","outcome":{"kind":"no_model","detail":"EmptyChain"}}
)json");
  // The detail is the selection's error alone. No attempt was made, so there is no list of errors
  // behind it.
  EXPECT_EQ(result.outcome, records::RunOutcome(ro::NoModel{"EmptyChain"}));
}

// Both OpenRouter entries overflow their context and the OpenAI entry has no key: the next selection
// finds nothing and the detail lists every failure.
TEST_F(RunScenario, NoModelListsTheTurnsErrors) {
  // One overflow for each of the two OpenRouter entries, with different messages so that the two
  // lines in the detail can be told apart.
  openrouter->add_turn({error_item(ProviderErrorKind::ContextTooLong, "maximum context length exceeded")});
  openrouter->add_turn({error_item(ProviderErrorKind::ContextTooLong, "prompt is too long")});
  RunResult result = run();

  // The entry without a key is selected and so reported as a switch, but it has no step_started,
  // because there is no client to call. Its failure is still counted as one of the turn's errors.
  // The detail then holds the selection's own error, followed by the error lines in the order of
  // the attempts, separated by bars.
  EXPECT_EQ(transcript(), R"json({"type":"run_started","run_id":"run-1","session_id":"session-1"}
{"type":"model_switched","from":null,"to":"openrouter:model/a","reason":null}
{"type":"step_started","step":1,"provider":"openrouter","model":"model/a","fallback_reason":null}
{"type":"provider_error","provider":"openrouter","model":"model/a","error":{"kind":"context_too_long","message":"maximum context length exceeded","status":null,"retry_after_ms":null,"generation_id":null},"action":"next model (context too long)"}
{"type":"model_switched","from":"openrouter:model/a","to":"openrouter:model/b","reason":"context too long"}
{"type":"step_started","step":1,"provider":"openrouter","model":"model/b","fallback_reason":"context too long"}
{"type":"provider_error","provider":"openrouter","model":"model/b","error":{"kind":"context_too_long","message":"prompt is too long","status":null,"retry_after_ms":null,"generation_id":null},"action":"next model (context too long)"}
{"type":"model_switched","from":"openrouter:model/b","to":"openai:model/c","reason":"context too long"}
{"type":"provider_error","provider":"openai","model":"model/c","error":{"kind":"auth","message":"provider openai is not configured (no API key)","status":null,"retry_after_ms":null,"generation_id":null},"action":"next model (authentication failed)"}
{"type":"run_finished","run_id":"run-1","outcome":{"kind":"no_model","detail":"NoCapableModel { requirements: \"tools=false vision=false min_ctx=134\" }; errors: openrouter:model/a: ContextTooLong maximum context length exceeded | openrouter:model/b: ContextTooLong prompt is too long | openai:model/c: Auth provider openai is not configured (no API key)"}}
)json");
  ASSERT_TRUE(std::holds_alternative<ro::NoModel>(result.outcome));
}

// A provider without a key is reported like a refused key and the turn moves on, but the provider is
// only left out until the next run: once a key is set, that run uses it.
TEST_F(RunScenario, ProviderWithoutAKeyIsSkippedForThisRunOnly) {
  // Puts the provider without a key first, so the run has to pass over it to reach model a.
  fallback->with_lock([&](auto& value) {
    value.config.chain = {{ProviderId::OpenAI, "model/c"}, {ProviderId::OpenRouter, "model/a"}};
  });
  // One turn is enough: the missing client is noticed without a call, so it uses up no scripted
  // turn.
  openrouter->add_turn({text_item("Hi"), done_item(usage_of(10, 1), "model/a")});
  RunResult result = run();

  EXPECT_EQ(transcript(), R"json({"type":"run_started","run_id":"run-1","session_id":"session-1"}
{"type":"model_switched","from":null,"to":"openai:model/c","reason":null}
{"type":"provider_error","provider":"openai","model":"model/c","error":{"kind":"auth","message":"provider openai is not configured (no API key)","status":null,"retry_after_ms":null,"generation_id":null},"action":"next model (authentication failed)"}
{"type":"model_switched","from":"openai:model/c","to":"openrouter:model/a","reason":"authentication failed"}
{"type":"step_started","step":1,"provider":"openrouter","model":"model/a","fallback_reason":"authentication failed"}
{"type":"text_delta","text":"Hi"}
{"type":"usage","message_id":"<id-1>","provider":"openrouter","model_requested":"model/a","model_actual":"model/a","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":1,"reasoning_tokens":0,"image_count":0,"cost_usd":0.000012,"cost_source":"computed"}}
{"type":"message_done","message":{"id":"<id-1>","role":"assistant","parts":[{"type":"text","text":"Hi"}],"model_requested":"model/a","model_actual":"model/a","provider":"openrouter","fallback_reason":"authentication failed","usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":1,"reasoning_tokens":0,"image_count":0,"cost_usd":0.000012,"cost_source":"computed"}}}
{"type":"run_finished","run_id":"run-1","outcome":{"kind":"completed"}}
)json");
  EXPECT_EQ(result.outcome, records::RunOutcome(ro::Completed{}));
  // A refused key would be remembered in the state that the runs share. A missing one must not be,
  // or the provider would stay shut out after the user had set a key.
  EXPECT_FALSE(fallback->copy().provider_cooldowns.contains(ProviderId::OpenAI));

  // The key is now set, as far as the run can tell: a client for the provider is in the config.
  // The chain and the fallback state are left as the first run made them, so a block left over
  // from that run would show here.
  auto openai = std::make_shared<testing::ScriptedChatProvider>(ProviderId::OpenAI);
  openai->add_turn({text_item("Hello from c"), done_item(usage_of(10, 1), "model/c")});
  config.providers[ProviderId::OpenAI] = openai;
  RunResult second = run();
  EXPECT_EQ(second.outcome, records::RunOutcome(ro::Completed{}));
  // The second run took its answer from the first entry of the chain.
  EXPECT_EQ(openai->requests().size(), 1u);
}

// When the launch knows why a provider has no client (a locked key vault, say), the run's error says
// that instead of a missing key; the turn moves on as for a missing key.
TEST_F(RunScenario, AProviderLeftOutForAReasonIsReportedWithIt) {
  // The provider that cannot be used comes first, so its error is sure to be reported.
  fallback->with_lock([&](auto& value) {
    value.config.chain = {{ProviderId::OpenAI, "model/c"}, {ProviderId::OpenRouter, "model/a"}};
  });
  // The provider still has no client. This text merely replaces the usual message about the
  // missing key in the error that the run reports.
  config.unavailable_providers[ProviderId::OpenAI] =
      "provider openai cannot be used while the key vault is locked";
  openrouter->add_turn({text_item("Hi"), done_item(usage_of(10, 1), "model/a")});
  EXPECT_EQ(run().outcome, records::RunOutcome(ro::Completed{}));
  const std::string lines = transcript();
  // The error keeps the kind `auth` that a missing key has, so the engine treats the two alike;
  // just the message differs.
  EXPECT_THAT(
      lines,
      ::testing::HasSubstr(
          R"("error":{"kind":"auth","message":"provider openai cannot be used while the key vault is locked",)"));
  EXPECT_THAT(lines, ::testing::Not(::testing::HasSubstr("no API key")));
}

// The model the provider reports is the one that counts: the answer is priced at its rates (model/b:
// 0.5 in, 1.0 out) rather than at those of the model asked for (model/a: 1.0 and 2.0), and the
// approval request names it.
TEST_F(RunScenario, TheReportedModelIsPricedAndNamed) {
  // A write is put to the user, which gives the test an approval request whose model it can look
  // at.
  add_tool("write_file")
      ->with_assessment(testing::assessment_of("write_file", records::PermissionClass::Write));
  approver->add_answer(records::approval_response::ApproveOnce{});
  // Model a is asked for, but the final item says that model b answered. The second turn reports
  // model a, for comparison.
  openrouter->add_turn(
      {tool_call_item("call-1", "write_file", "{}"), done_item(usage_of(1000, 100), "model/b")});
  openrouter->add_turn({text_item("Done."), done_item(usage_of(1000, 100), "model/a")});
  EXPECT_EQ(run().outcome, records::RunOutcome(ro::Completed{}));

  auto events = store->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].model_requested, "model/a");
  EXPECT_EQ(events[0].model_actual, "model/b");
  // (500 + 100) / 1e6 = 0.0006 USD for the first answer and (1000 + 200) / 1e6 = 0.0012 for the
  // second, with the same token counts. A missing cost becomes -1 and fails the comparison in
  // place of reading an empty optional.
  EXPECT_DOUBLE_EQ(events[0].usage.cost_usd.value_or(-1), (1000 * 0.5 + 100 * 1.0) / 1e6);
  EXPECT_DOUBLE_EQ(events[1].usage.cost_usd.value_or(-1), (1000 * 1.0 + 100 * 2.0) / 1e6);
  ASSERT_EQ(approver->requests().size(), 1u);
  // The user sees the model that really made the call, not the one that was asked for.
  EXPECT_EQ(approver->requests()[0].model, "model/b");
}

// Two runs at once, one with only the OpenRouter key and one with only the OpenAI key: each passes
// over the provider it has no key for, and neither the other's start nor the other's missing key
// changes that. The first run holds in a tool call while the second runs from start to end; its next
// step then still uses its own provider, without asking for the missing one again.
TEST_F(RunScenario, AMissingKeyIsTheRunsOwnAmongConcurrentRuns) {
  // The two rows swap the roles. `holder` is the run that waits inside a tool call while the other
  // one runs from start to end, so each kind of missing key is tried both in the run that spans
  // the other and in the run inside it.
  struct Case {
    const char* name;
    bool holder_has_openrouter;
  };
  for (const Case& c : {Case{"the run with the key holds", true}, Case{"the run without it holds", false}}) {
    SCOPED_TRACE(c.name);
    sink.clear();
    // Fresh providers for each row, so the request counts at the end cover this row alone.
    auto with_openrouter = std::make_shared<testing::ScriptedChatProvider>(ProviderId::OpenRouter, true);
    auto with_openai = std::make_shared<testing::ScriptedChatProvider>(ProviderId::OpenAI);
    // References to the two pointers above, so the rest of the test can speak of holder and other
    // without caring which provider is which.
    auto& holder = c.holder_has_openrouter ? with_openrouter : with_openai;
    auto& other = c.holder_has_openrouter ? with_openai : with_openrouter;
    // One client per run. The provider that is missing from this map is the one the run has no key
    // for.
    config.providers = {{holder->provider_id(), holder}};
    // Copied from the fixture's config, so the second run works with the same shared parts, the
    // fallback state among them. That sharing is what could carry one run's missing key over to
    // the other.
    AgentConfig other_config = config;
    other_config.providers = {{other->provider_id(), other}};
    auto held = std::make_shared<testing::Gate>();
    // Removes the tool of the previous row, whose gate is already open and would not hold the run.
    config.tools.clear();
    auto hold = add_tool("hold");
    // The tool blocks until the test opens the gate. The lambda has its own share of the gate, so
    // the gate lives as long as the tool does.
    hold->with_invoke([held](const base::json::Value&, std::stop_token) {
      held->wait();
      return tools::tool_text("released");
    });
    // Two turns for the run that holds, one before and one after the other run, and a single one
    // for the other.
    holder->add_turn({tool_call_item("call-1", "hold", "{}"), done_item(usage_of(10, 1), "m")});
    holder->add_turn({text_item("done"), done_item(usage_of(10, 1), "m")});
    other->add_turn({text_item("done"), done_item(usage_of(10, 1), "m")});

    start();
    // The holder has made its first model call and sits in the tool. From here the second run
    // overlaps it completely.
    ASSERT_TRUE(hold->wait_for_invocations(1));
    testing::RecordingEventSink other_sink;
    // Runs on the test's own thread and returns when the second run is over. It has its own sink
    // and identity, so the events of the two runs are not mixed.
    RunResult other_result =
        run_agent(other_config, other_sink, RunIdentity{.session_id = "session-2", .run_id = "run-2"},
                  {user_message("hello")}, {});
    // Opened only after the second run has ended, so the holder's second step comes after
    // everything that run could have changed in the shared state.
    held->open();
    RunResult holder_result = finish();

    EXPECT_EQ(holder_result.outcome, records::RunOutcome(ro::Completed{}));
    EXPECT_EQ(other_result.outcome, records::RunOutcome(ro::Completed{}));
    // Both of the holder's steps went to its own provider, the second one too.
    EXPECT_EQ(holder->requests().size(), 2u);
    EXPECT_EQ(other->requests().size(), 1u);
    // The run without the OpenRouter key hits it once, at the chain's first entry, and never again.
    auto provider_errors = [](const std::vector<records::AgentEvent>& events) {
      return std::ranges::count_if(
          events, [](const records::AgentEvent& e) { return std::holds_alternative<ae::ProviderError>(e); });
    };
    // The chain has two OpenRouter entries, but the run without that key reports one error: after
    // the first, the run passes over the whole provider. The run with the OpenRouter key is served
    // by the first entry and does not get as far as the OpenAI one, so it has no error.
    EXPECT_EQ(provider_errors(sink.events()), c.holder_has_openrouter ? 0 : 1);
    EXPECT_EQ(provider_errors(other_sink.events()), c.holder_has_openrouter ? 1 : 0);
  }
}

// A provider that reports no usage: the prompt estimate in, a quarter of the answer's bytes out (10 bytes
// of text and 7 of compact arguments give 5), priced as estimated.
TEST_F(RunScenario, UsageIsEstimatedWhenUnreported) {
  // Registered so that the call in the first answer succeeds and the run reaches its second step.
  add_tool("t");
  // The arguments are written with spaces on purpose. They count in their compact form, 7 bytes,
  // so the estimate is 17 / 4, rounded up to 5; the 11 bytes as sent would give 21 / 4, rounded up
  // to 6. The final item still carries reasoning tokens, although it says that the usage was not
  // reported.
  openrouter->add_turn(
      {text_item("0123456789"), tool_call_item("call-1", "t", R"({ "a" : 1 })"),
       done_item(records::NormalizedUsage{.reasoning_tokens = 4}, "model/a", /*usage_reported=*/false)});
  // The second turn does report its usage, so the transcript shows an estimated and a computed
  // cost side by side.
  openrouter->add_turn({done_item(usage_of(1, 1), "model/a")});
  RunResult result = run();

  // The first answer costs (124 * 1.0 + 5 * 2.0) / 1e6 = 0.000134 USD. The 4 reasoning tokens are
  // kept in the usage but add nothing to that sum.
  EXPECT_EQ(transcript(), R"json({"type":"run_started","run_id":"run-1","session_id":"session-1"}
{"type":"model_switched","from":null,"to":"openrouter:model/a","reason":null}
{"type":"step_started","step":1,"provider":"openrouter","model":"model/a","fallback_reason":null}
{"type":"text_delta","text":"0123456789"}
{"type":"usage","message_id":"<id-1>","provider":"openrouter","model_requested":"model/a","model_actual":"model/a","usage":{"input_tokens":124,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":5,"reasoning_tokens":4,"image_count":0,"cost_usd":0.000134,"cost_source":"estimated"}}
{"type":"message_done","message":{"id":"<id-1>","role":"assistant","parts":[{"type":"text","text":"0123456789"},{"type":"tool_call","id":"call-1","name":"t","args":{"a":1}}],"model_requested":"model/a","model_actual":"model/a","provider":"openrouter","usage":{"input_tokens":124,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":5,"reasoning_tokens":4,"image_count":0,"cost_usd":0.000134,"cost_source":"estimated"}}}
{"type":"tool_call_requested","step":1,"call":{"id":"call-1","name":"t","args":{"a":1}}}
{"type":"tool_decision","call_id":"call-1","tool":"t","decision":"allow","by":"policy"}
{"type":"tool_result","call_id":"call-1","tool":"t","is_error":false,"summary":"ok","duration_ms":0}
{"type":"message_done","message":{"id":"<id-2>","role":"tool","parts":[{"type":"tool_result","call_id":"call-1","name":"t","parts":[{"type":"text","text":"ok"}],"is_error":false}]}}
{"type":"step_started","step":2,"provider":"openrouter","model":"model/a","fallback_reason":null}
{"type":"usage","message_id":"<id-3>","provider":"openrouter","model_requested":"model/a","model_actual":"model/a","usage":{"input_tokens":1,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":1,"reasoning_tokens":0,"image_count":0,"cost_usd":3e-6,"cost_source":"computed"}}
{"type":"message_done","message":{"id":"<id-3>","role":"assistant","parts":[],"model_requested":"model/a","model_actual":"model/a","provider":"openrouter","usage":{"input_tokens":1,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":1,"reasoning_tokens":0,"image_count":0,"cost_usd":3e-6,"cost_source":"computed"}}}
{"type":"run_finished","run_id":"run-1","outcome":{"kind":"completed"}}
)json");
  auto requests = openrouter->requests();
  ASSERT_EQ(requests.size(), 2u);
  auto events = store->events();
  ASSERT_FALSE(events.empty());
  // Compared with the estimator's own answer for the request that was sent, so this check holds
  // when the prompt or the estimator changes; the transcript's 124 would then have to be updated.
  EXPECT_EQ(events[0].usage.input_tokens, providers::estimate_prompt_tokens(requests[0]));
  EXPECT_EQ(events[0].usage.output_tokens, 5u);
  EXPECT_EQ(events[0].usage.reasoning_tokens, 4u);
  EXPECT_EQ(events[0].usage.cost_source, records::CostSource::Estimated);
}

// Tokens can be estimated without a price, but a cost cannot. It is left empty with the source
// `unknown`, and not set to 0, which would read as a free call.
TEST_F(RunScenario, UnreportedUsageOfAnUnpricedModelHasUnknownCost) {
  // model/x has no entry in the price table. It is the sole entry of the chain, so the run uses it
  // although its price is not known.
  fallback->with_lock([&](auto& value) { value.config.chain = {{ProviderId::OpenRouter, "model/x"}}; });
  openrouter->add_turn({text_item("0123456789"), done_item({}, "model/x", /*usage_reported=*/false)});
  RunResult result = run();

  auto events = store->events();
  ASSERT_EQ(events.size(), 1u);
  // The 10 bytes of text give 2.5 tokens, rounded up to 3, as for a model with a price.
  EXPECT_EQ(events[0].usage.output_tokens, 3u);
  EXPECT_EQ(events[0].usage.cost_usd, std::nullopt);
  EXPECT_EQ(events[0].usage.cost_source, records::CostSource::Unknown);
}

// An OpenRouter stream that breaks off after some text with a generation id: the estimated usage is
// stored, the attempt is retried, and a background task later replaces the estimate with the figures
// OpenRouter reports (here at the second question, 30 s after the call).
TEST_F(RunScenario, BrokenStreamIsReconciledLater) {
  // The generation id is what the later question to OpenRouter is asked with. It comes with the
  // error, as the stream has no final item.
  records::ProviderErrorInfo broken{.kind = ProviderErrorKind::Interrupted,
                                    .message = "stream ended before [DONE]",
                                    .generation_id = "gen-1"};
  // The 10 bytes before the break make an estimated output of 3 tokens, which differs from the 4
  // reported later, so the correction can be seen.
  openrouter->add_turn({text_item("abcdefghij"), error_item(broken)});
  openrouter->add_turn({text_item("Hello"), done_item(usage_of(100, 2), "model/a")});
  // The first question gets an empty answer, meaning that there are no figures yet, so the task
  // has to wait and ask again.
  openrouter->add_generation_cost(std::optional<records::NormalizedUsage>{});
  // The figures for the second question. The image count of 9 is there to be ignored: it differs
  // from the count in the stored row, which must survive the correction.
  records::NormalizedUsage reported{.input_tokens = 130,
                                    .output_tokens = 4,
                                    .image_count = 9,
                                    .cost_usd = 0.0003,
                                    .cost_source = records::CostSource::ProviderReported};
  openrouter->add_generation_cost(reported);
  start();
  // Both sleeps must have begun before the clock moves, so that each is measured from the moment
  // of the failure.
  ASSERT_TRUE(clock.wait_for_waiters(2));  // the retry delay and the first reconcile wait
  // Ends the retry delay of 1000 ms but not the wait of 5 s, so the run finishes while the
  // reconcile task is still asleep.
  clock.advance(1s);
  RunResult result = finish();
  EXPECT_EQ(result.outcome, records::RunOutcome(ro::Completed{}));
  // The transcript shows the broken attempt and the retry, but nothing of the correction: it
  // happens in the store after the run and sends no event.
  EXPECT_EQ(transcript(), R"json({"type":"run_started","run_id":"run-1","session_id":"session-1"}
{"type":"model_switched","from":null,"to":"openrouter:model/a","reason":null}
{"type":"step_started","step":1,"provider":"openrouter","model":"model/a","fallback_reason":null}
{"type":"text_delta","text":"abcdefghij"}
{"type":"stream_reset","reason":"stream ended before [DONE]"}
{"type":"provider_error","provider":"openrouter","model":"model/a","error":{"kind":"interrupted","message":"stream ended before [DONE]","status":null,"retry_after_ms":null,"generation_id":"gen-1"},"action":"retry in 1000 ms"}
{"type":"step_started","step":1,"provider":"openrouter","model":"model/a","fallback_reason":null}
{"type":"text_delta","text":"Hello"}
{"type":"usage","message_id":"<id-1>","provider":"openrouter","model_requested":"model/a","model_actual":"model/a","usage":{"input_tokens":100,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":2,"reasoning_tokens":0,"image_count":0,"cost_usd":0.000104,"cost_source":"computed"}}
{"type":"message_done","message":{"id":"<id-1>","role":"assistant","parts":[{"type":"text","text":"Hello"}],"model_requested":"model/a","model_actual":"model/a","provider":"openrouter","usage":{"input_tokens":100,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":2,"reasoning_tokens":0,"image_count":0,"cost_usd":0.000104,"cost_source":"computed"}}}
{"type":"run_finished","run_id":"run-1","outcome":{"kind":"completed"}}
)json");

  // Taken before the correction, to compare with afterwards. Row 0 belongs to the broken attempt
  // and row 1 to the answer that followed.
  auto estimated = store->events();
  ASSERT_EQ(estimated.size(), 2u);
  EXPECT_EQ(estimated[0].fallback_reason, "interrupted: Interrupted");
  EXPECT_EQ(estimated[0].usage.output_tokens, 3u);

  ASSERT_TRUE(clock.wait_for_waiters(1));
  // 1 s has passed already, so 4 s more reach the first question.
  clock.advance(4s);  // 5 s after the call
  // Asked once: the first wait is over, so the waiter seen next is the 25 s one.
  ASSERT_TRUE(openrouter->wait_for_generation_questions(1));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  // 29 s after the call, one second short of the second question. The check that follows shows
  // that it is not asked early.
  clock.advance(24s);
  EXPECT_EQ(openrouter->generation_questions().size(), 1u);
  clock.advance(1s);
  // The row is rewritten on the background task, so that task must have ended before the store is
  // read again.
  ASSERT_TRUE(tasks.join_all());

  // The same id both times: the empty answer did not make the task give up or ask about something
  // else.
  EXPECT_EQ(openrouter->generation_questions(), (std::vector<std::string>{"gen-1", "gen-1"}));
  auto corrected = store->events();
  EXPECT_EQ(corrected[0].usage.input_tokens, 130u);
  EXPECT_EQ(corrected[0].usage.output_tokens, 4u);
  EXPECT_EQ(corrected[0].usage.cost_usd, 0.0003);
  EXPECT_EQ(corrected[0].usage.cost_source, records::CostSource::ProviderReported);
  // The tokens, the cost and its source come from OpenRouter, while the image count stays as the
  // run recorded it.
  EXPECT_EQ(corrected[0].usage.image_count, estimated[0].usage.image_count);
  // The row of the successful retry is untouched, so the correction found its row and did not
  // rewrite the latest one.
  EXPECT_EQ(corrected[1], estimated[1]);
}

}  // namespace
}  // namespace tolvar::agent_core::test
