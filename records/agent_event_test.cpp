/*
 * Fixes the JSON text of the agent events, the run outcomes and the run status, which readers on
 * the other side of the channel depend on. The event test runs a table through both directions:
 * the event is written and compared with the exact text, then the text is read and compared with
 * the event. It also notes which variant index each case had, so that a kind without a case fails.
 * The other two tests check writing only.
 */
#include "records/agent_event.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "records/run_outcome.h"
#include "records/run_status.h"
#include "testing/json_texts.h"
#include "testing/matchers.h"

namespace json = tolvar::base::json;
namespace ev = tolvar::records::agent_event;
namespace outcome = tolvar::records::run_outcome;
namespace part = tolvar::records::part;
using namespace tolvar::records;
using tolvar::testing::IsOkAndHolds;

namespace {

using tolvar::testing::parsed;

// The text is a view, which is enough because every case gives a string literal, and literals last
// as long as the program.
struct EventCase {
  AgentEvent event;
  std::string_view json;
};

// Kinds with optional members appear twice where both forms matter: StepStarted, ModelSwitched and
// ToolDecision once with null and once with text, ToolImages once with an empty list and once with
// an image. Whole amounts keep their decimal point, so 4.0 is written as 4.0 and not as 4. The
// amounts chosen, such as 4.25 and 4.5, are exact in binary, so they compare equal after reading
// back.
TEST(AgentEvent, WritesEveryKind) {
  Message answer{.id = "m1", .role = Role::Assistant, .parts = {Part(part::Text{"done"})}};
  answer.model_requested = "a/b";
  ApprovalPolicy policy;
  policy.per_tool = {{"shell_exec", ToolRule::Ask}};
  policy.always_allow = {{.tool = "fs_read", .key = "/w"}};

  const EventCase cases[] = {
      {ev::RunStarted{.run_id = "r1", .session_id = "s1"},
       R"({"type":"run_started","run_id":"r1","session_id":"s1"})"},
      {ev::StepStarted{.step = 1, .provider = ProviderId::OpenRouter, .model = "a/b"},
       R"({"type":"step_started","step":1,"provider":"openrouter","model":"a/b","fallback_reason":null})"},
      {ev::StepStarted{
           .step = 2, .provider = ProviderId::Gemini, .model = "g", .fallback_reason = "rate limited"},
       R"({"type":"step_started","step":2,"provider":"gemini","model":"g","fallback_reason":"rate limited"})"},
      {ev::ModelSwitched{.to = "openai:gpt"},
       R"({"type":"model_switched","from":null,"to":"openai:gpt","reason":null})"},
      {ev::ModelSwitched{.from = "openrouter:a/b", .to = "openai:gpt", .reason = "overloaded"},
       R"({"type":"model_switched","from":"openrouter:a/b","to":"openai:gpt","reason":"overloaded"})"},
      {ev::TextDelta{"Hel\"lo\n"}, R"({"type":"text_delta","text":"Hel\"lo\n"})"},
      {ev::ReasoningDelta{"think"}, R"({"type":"reasoning_delta","text":"think"})"},
      {ev::StreamReset{"retrying"}, R"({"type":"stream_reset","reason":"retrying"})"},
      {ev::ProviderError{.provider = ProviderId::Anthropic,
                         .model = "claude",
                         .error = {.kind = ProviderErrorKind::Overloaded, .message = "busy"},
                         .action = "retry in 2s"},
       R"({"type":"provider_error","provider":"anthropic","model":"claude","error":{"kind":"overloaded",)"
       R"("message":"busy","status":null,"retry_after_ms":null,"generation_id":null},"action":"retry in 2s"})"},
      {ev::BudgetWarning{{{.scope = BudgetScope::Day,
                           .spent_usd = 4.25,
                           .projected_usd = 4.5,
                           .soft_usd = 4.0,
                           .hard_usd = 5.0,
                           .level = BudgetLevel::Soft,
                           .action_on_soft = SoftAction::Warn}}},
       R"({"type":"budget_warning","statuses":[{"scope":"day","provider":null,"spent_usd":4.25,"projected_usd":4.5,)"
       R"("soft_usd":4.0,"hard_usd":5.0,"level":"soft","action_on_soft":"warn"}]})"},
      {ev::ToolCallRequested{.step = 3,
                             .call = {.id = "c1", .name = "fs_read", .args = parsed(R"({"path":"a"})")}},
       R"({"type":"tool_call_requested","step":3,"call":{"id":"c1","name":"fs_read","args":{"path":"a"}}})"},
      {ev::ApprovalPending{{.id = "q1",
                            .run_id = "r1",
                            .step = 3,
                            .call_id = "c1",
                            .tool = "web_fetch",
                            .risk = PermissionClass::Network,
                            .model = "a/b",
                            .summary = "GET https://x",
                            .reason = "network access",
                            .detail = approval_detail::Url{.url = "https://x", .allowlisted = false},
                            .session_grant_allowed = true,
                            .always_allow_allowed = true,
                            .run_grant_allowed = true}},
       R"({"type":"approval_pending","request":{"id":"q1","run_id":"r1","step":3,"call_id":"c1","tool":"web_fetch",)"
       R"("risk":"network","model":"a/b","summary":"GET https://x","reason":"network access","detail":{"kind":"url",)"
       R"("url":"https://x","resolved_ip":null,"allowlisted":false},"session_grant_allowed":true,)"
       R"("always_allow_allowed":true,"run_grant_allowed":true}})"},
      {ev::ToolDecision{.call_id = "c1", .tool = "fs_read", .decision = "allow"},
       R"({"type":"tool_decision","call_id":"c1","tool":"fs_read","decision":"allow","by":null})"},
      {ev::ToolDecision{.call_id = "c1", .tool = "fs_read", .decision = "deny", .by = "user"},
       R"({"type":"tool_decision","call_id":"c1","tool":"fs_read","decision":"deny","by":"user"})"},
      {ev::ToolResult{
           .call_id = "c1", .tool = "fs_read", .is_error = false, .summary = "12 lines", .duration_ms = 15},
       R"({"type":"tool_result","call_id":"c1","tool":"fs_read","is_error":false,"summary":"12 lines","duration_ms":15})"},
      {ev::Usage{.message_id = "m1",
                 .provider = ProviderId::Ollama,
                 .model_requested = "llama",
                 .model_actual = "llama:8b",
                 .usage = {.input_tokens = 7,
                           .output_tokens = 3,
                           .cost_usd = 0.0,
                           .cost_source = CostSource::Free}},
       R"({"type":"usage","message_id":"m1","provider":"ollama","model_requested":"llama","model_actual":"llama:8b",)"
       R"("usage":{"input_tokens":7,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,)"
       R"("output_tokens":3,"reasoning_tokens":0,"image_count":0,"cost_usd":0.0,"cost_source":"free"}})"},
      // The message keeps its own rule: no usage key when it has none.
      {ev::MessageDone{answer},
       R"({"type":"message_done","message":{"id":"m1","role":"assistant","parts":[{"type":"text","text":"done"}],)"
       R"("model_requested":"a/b"}})"},
      {ev::RunFinished{.run_id = "r1", .outcome = outcome::Completed{}},
       R"({"type":"run_finished","run_id":"r1","outcome":{"kind":"completed"}})"},
      {ev::Paused{"Paused by the user"}, R"({"type":"paused","reason":"Paused by the user"})"},
      {ev::Resumed{}, R"({"type":"resumed"})"},
      {ev::ToolImages{.step = 4, .call_id = "c2", .tool = "computer", .images = {}},
       R"({"type":"tool_images","step":4,"call_id":"c2","tool":"computer","images":[]})"},
      {ev::ToolImages{
           .step = 4,
           .call_id = "c2",
           .tool = "computer",
           .images = {Part(part::Image{.mime = "image/jpeg", .data_b64 = "AA", .width = 2, .height = 1})}},
       R"({"type":"tool_images","step":4,"call_id":"c2","tool":"computer","images":[{"type":"image",)"
       R"("mime":"image/jpeg","data_b64":"AA","width":2,"height":1}]})"},
      {ev::PolicyChanged{policy},
       R"({"type":"policy_changed","policy":{"global":"auto_safe","per_tool":{"shell_exec":"ask"},)"
       R"("allowlisted_domains":[],"hard_guard_enabled":true,"always_allow":[{"tool":"fs_read","key":"/w"}]}})"},
  };
  // One flag per alternative, all false at first. The size is asked of the base type
  // AgentEvent::variant because std::variant_size is defined for std::variant itself and not for a
  // class derived from it.
  std::vector<bool> seen(std::variant_size_v<AgentEvent::variant>);
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.json);
    // Set before the expectations, so a case with wrong text still counts as present and does not
    // also report its kind as missing.
    seen[c.event.index()] = true;
    // Comparing text with text also fixes the key order and the nulls, which a comparison of
    // parsed values could let through.
    EXPECT_EQ(json::to_json(c.event), c.json);
    // What json_probe does: the written text reads back to the same event.
    EXPECT_THAT(json::from_stored<AgentEvent>(c.json), IsOkAndHolds(c.event));
  }
  // A twentieth alternative without a case would make seen[19] stay false, and the test would fail
  // with "no case for kind 19".
  for (std::size_t kind = 0; kind < seen.size(); ++kind)
    EXPECT_TRUE(seen[kind]) << "no case for kind " << kind;
}

// Writes each outcome twice, alone and as part of an event, to show that nesting does not alter
// its text. Unlike the event test it keeps no record of the kinds met, so a new outcome is covered
// only once its case is added to the table.
TEST(RunOutcome, WritesEveryKindInsideRunFinished) {
  struct Case {
    RunOutcome outcome;
    std::string_view json;
  };
  // Outcomes without data write just their "kind". Those with data differ in the key:
  // BudgetReached and NoModel use "detail", Paused uses "reason".
  const Case cases[] = {
      {outcome::Completed{}, R"({"kind":"completed"})"},
      {outcome::MaxSteps{}, R"({"kind":"max_steps"})"},
      {outcome::Cancelled{}, R"({"kind":"cancelled"})"},
      {outcome::EStopped{}, R"({"kind":"e_stopped"})"},
      {outcome::BudgetReached{"day: 5.00 USD"}, R"({"kind":"budget_reached","detail":"day: 5.00 USD"})"},
      {outcome::NoModel{"EmptyChain"}, R"({"kind":"no_model","detail":"EmptyChain"})"},
      {outcome::Paused{"tools keep failing"}, R"({"kind":"paused","reason":"tools keep failing"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json::to_json(c.outcome), c.json);
    // The expected text is built around the same literal: for Completed it is
    // {"type":"run_finished","run_id":"r","outcome":{"kind":"completed"}}. The view is turned into
    // a std::string first because the + needs one.
    EXPECT_EQ(json::to_json(AgentEvent(ev::RunFinished{.run_id = "r", .outcome = c.outcome})),
              R"({"type":"run_finished","run_id":"r","outcome":)" + std::string(c.json) + "}");
  }
}

// The key "paused" is present in both forms, so a reader can tell a run that is not paused by the
// null and need not handle a missing key.
TEST(RunStatus, WritesThePauseReasonOrNull) {
  EXPECT_EQ(json::to_json(RunStatus{.run_id = "r1", .running = true, .step = 3}),
            R"({"run_id":"r1","running":true,"step":3,"paused":null})");
  // Here `running` stays true beside a pause reason: the two members are written independently,
  // and a pause is seen from "paused" alone.
  EXPECT_EQ(
      json::to_json(RunStatus{.run_id = "r1", .running = true, .step = 3, .paused = "Paused by the user"}),
      R"({"run_id":"r1","running":true,"step":3,"paused":"Paused by the user"})");
}

}  // namespace
