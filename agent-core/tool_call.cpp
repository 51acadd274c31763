/*
 * Takes one tool call from the model's request to its result, turning failures on the way into
 * error outputs. run_tool_call waits out a pause, then passes the call and a record to
 * examine_and_run, which checks the arguments, has the tool assess them and decides on copies of
 * the shared policy and grants. An undecided call goes to the user, whose answer may widen the
 * grants for later calls. An allowed call runs on the blocking pool while this thread waits for
 * it. The record is filled by reference along the way and stored last, after the events.
 */
#include "agent-core/tool_call.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "agent-core/pause_check.h"
#include "base/overloaded.h"
#include "base/runtime/cancel.h"
#include "base/text/case.h"
#include "base/text/white_space.h"
#include "tools/argument_checker.h"
#include "tools/tool_output.h"

namespace tolvar::agent_core {
namespace {

using records::ApprovalResponse;
namespace response = records::approval_response;

// Used at both points where a stop keeps a call from starting: before it is examined, and after it
// was allowed but not yet handed to the pool.
constexpr std::string_view kNotRun = "not run: the run was stopped";

records::ApprovalRequest approval_request(const ToolCallScope& scope, const records::ToolCall& call,
                                          const tools::ToolPreview& preview, std::string reason) {
  // The flags come from the same assessment that a grant is later made from, so the request offers
  // only the kinds of grant that this assessment admits.
  approvals::RequestFlags flags = approvals::request_flags(preview.assessment);
  return records::ApprovalRequest{
      .id = new_uuid_text(scope.config.runtime),
      .run_id = scope.identity.run_id,
      .step = scope.step,
      .call_id = call.id,
      .tool = call.name,
      .risk = flags.risk,
      .model = scope.model,
      .summary = preview.summary,
      .reason = std::move(reason),
      .detail = preview.detail,
      .session_grant_allowed = flags.session_grant_allowed,
      .always_allow_allowed = flags.always_allow_allowed,
      .run_grant_allowed = flags.run_grant_allowed,
  };
}

std::string denial_text(const AgentConfig& config, const std::optional<std::string>& feedback) {
  // The latch is looked at first, so a denial that arrives while the emergency stop is on names
  // the stop and not the user, even if feedback came with it.
  if (config.shared.estop_latch->latched()) return "Denied: emergency stop";
  // Feedback of white space alone counts as none. Trimming serves only this test; the text is
  // quoted as the user typed it.
  if (feedback && !base::text::trim_white_space(*feedback).empty())
    return fmt::format("User denied this action. Feedback: {}", *feedback);
  return "User denied this action.";
}

// The decision's outcome for the call: the output when it may not run, nothing when it may.
using Verdict = std::optional<tools::ToolOutput>;

// Asks the user and applies the answer (grants, policy change, events).
Verdict ask_user(const ToolCallScope& scope, const records::ToolCall& call, const tools::ToolPreview& preview,
                 std::string reason, storage::ToolCallRecord& record) {
  const AgentConfig& config = scope.config;
  // The request is needed twice: the pending event takes a copy here, before the original is moved
  // to the approver. The callback moves that event out, so it has something to send only the first
  // time it is called.
  records::ApprovalRequest request = approval_request(scope, call, preview, std::move(reason));
  // The question is announced only once the broker holds it, so an answer given at once finds it.
  records::agent_event::ApprovalPending pending{request};
  ApprovalResponse answer = config.shared.approver->request_approval(
      std::move(request), scope.token, [&] { scope.sink.send_event(std::move(pending)); });
  const tools::ToolAssessment& assessment = preview.assessment;

  // Each approving branch returns nullopt, which lets the call go on, and only Deny returns an
  // output. The grant or policy change is made before the decision event goes out, so whoever sees
  // the event finds the grant in place.
  return std::visit(base::Overloaded{
                        [&](const response::ApproveOnce&) -> Verdict {
                          emit_tool_decision(record, scope.sink, call, "allow", "user");
                          return std::nullopt;
                        },
                        [&](const response::ApproveSession&) -> Verdict {
                          // Session grants are shared beyond this run and are changed under their
                          // lock. The run's grants below need no lock, because only the run's own
                          // thread touches them.
                          config.shared.session_grants->with_lock([&](approvals::SessionGrants& grants) {
                            approvals::grant_session(grants, assessment);
                          });
                          emit_tool_decision(record, scope.sink, call, "allow", "user_session");
                          return std::nullopt;
                        },
                        [&](const response::ApproveRun&) -> Verdict {
                          approvals::grant_run(scope.run_grants, assessment);
                          emit_tool_decision(record, scope.sink, call, "allow", "user_run");
                          return std::nullopt;
                        },
                        [&](const response::ApproveAlways&) -> Verdict {
                          // The changed policy is copied out under the lock, and the event is sent
                          // after the lock is released, so the sink never runs while the policy is
                          // held. When add_always_allow returns false there is nothing to
                          // announce, but this call is still allowed.
                          std::optional<records::ApprovalPolicy> changed = config.shared.policy->with_lock(
                              [&](records::ApprovalPolicy& policy) -> std::optional<records::ApprovalPolicy> {
                                if (!approvals::add_always_allow(policy, assessment)) return std::nullopt;
                                return policy;
                              });
                          emit_tool_decision(record, scope.sink, call, "allow", "user_always");
                          if (changed)
                            scope.sink.send_event(records::agent_event::PolicyChanged{std::move(*changed)});
                          return std::nullopt;
                        },
                        [&](const response::Deny& deny) -> Verdict {
                          // The record names the user as decider even when the emergency stop is
                          // latched; only the text given to the model tells the two apart.
                          emit_tool_decision(record, scope.sink, call, "deny", "user");
                          return tools::tool_error(denial_text(config, deny.feedback));
                        },
                    },
                    static_cast<const ApprovalResponse::variant&>(answer));
}

// Copies the policy and the grants, each under its lock, and decides.
approvals::ApprovalDecision decide_on_copies(const ToolCallScope& scope,
                                             const tools::ToolAssessment& assessment) {
  const AgentConfig& config = scope.config;
  // Copying keeps each lock short and never holds both at once, and decide then works on values
  // that other threads can't change under it. A grant made after this point counts from the next
  // call on.
  const records::ApprovalPolicy policy = config.shared.policy->copy();
  const approvals::SessionGrants session_grants = config.shared.session_grants->copy();
  approvals::RunGrants run_grants = scope.run_grants;
  return approvals::decide(policy, *config.shared.estop_latch, session_grants, run_grants, assessment);
}

// Runs the tool on the blocking pool under its time limit, raced with the run's token.
tools::ToolOutput invoke_with_limit(const ToolCallScope& scope, std::shared_ptr<tools::Tool> tool,
                                    const records::ToolCall& call, tools::AssessedTarget target,
                                    storage::ToolCallRecord& record) {
  const AgentConfig& config = scope.config;
  base::runtime::MonotonicClock& clock = *config.runtime.monotonic_clock;
  const base::runtime::MonoTime start = clock.now();
  // The tool may name a limit that depends on these arguments; the configured limit applies only
  // when it names none.
  const std::chrono::nanoseconds limit = tool->timeout(call.args).value_or(config.limits.tool_timeout);
  // Adding a huge limit to the start would overflow, so the limit is compared with the room left
  // instead. With a start of 10 s, a limit of 120 s gives a deadline of 130 s, while a limit near
  // the largest duration gives the latest time point, in effect no deadline.
  const base::runtime::MonoTime deadline =
      limit > base::runtime::MonoTime::max() - start ? base::runtime::MonoTime::max() : start + limit;

  // The job owns the tool, the assessed target and a copy of the context, since it may outlive this
  // wait. Its own token is stopped when the job handle goes (time limit, stop); it is linked with the
  // run's token so the tool also hears a stop directly.
  auto job = config.runtime.blocking_pool->submit(
      [tool, args = call.args, target = std::move(target), context = config.tool_context,
       run_token = scope.token](std::stop_token job_token) mutable {
        base::runtime::LinkedStopSource stop(std::move(job_token), std::move(run_token));
        return tool->invoke(std::move(args), target, context, stop.token());
      });
  // Returns at the first of three things: the job's result, the deadline or a stop of the run. The
  // deadline is on the same clock as the start, so a test that moves the clock by hand controls
  // both.
  auto result = job.wait_until(clock, deadline, scope.token);
  // Set however the wait ended, so timed-out and cancelled calls have a duration too. It counts
  // from before the job was submitted and therefore includes time spent queued in the pool; parts
  // of a millisecond are cut off.
  record.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  if (result) return std::move(*result);
  switch (result.error()) {
    case base::runtime::WaitError::TimedOut:
      // Whole seconds, rounded down: a limit of 75.5 s is reported as 75 s.
      return tools::tool_error(fmt::format("timed out after {} s",
                                           std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    case base::runtime::WaitError::Cancelled:
    // Closed: the pool dropped the job, which happens only when the application shuts down.
    case base::runtime::WaitError::Closed:
      break;
  }
  return tools::tool_error("cancelled");
}

// Steps from the lookup to the end of the tool's run; fills the record on the way.
tools::ToolOutput examine_and_run(const ToolCallScope& scope, const records::ToolCall& call,
                                  storage::ToolCallRecord& record) {
  const AgentConfig& config = scope.config;
  auto found = config.tools.find(call.name);
  // This return and the next two come before any decision: no decision event is sent, and the
  // record keeps the "error" it started with.
  if (found == config.tools.end()) return tools::tool_error(fmt::format("unknown tool `{}`", call.name));
  std::shared_ptr<tools::Tool> tool = found->second;

  // Checked before assess, so a tool gets to judge only arguments that fit its own schema.
  if (auto valid = tools::validate_tool_args(tool->spec().parameters, call.args); !valid)
    return tools::tool_error(fmt::format("invalid arguments: {}", valid.error()));

  auto preview = tool->assess(call.args, config.tool_context);
  if (!preview) return tools::tool_error(std::move(preview.error()));
  // Without a class the record's risk stays empty, although the approval request may still show
  // one, since its risk comes from the request flags.
  if (preview->assessment.permission_class)
    record.risk = std::string(storage::risk_word(*preview->assessment.permission_class));

  approvals::ApprovalDecision decision = decide_on_copies(scope, preview->assessment);
  if (auto* allow = std::get_if<approvals::decision::Allow>(&decision)) {
    // The reason's name becomes the decider in lower case without separators, for example
    // "sessiongrant" or "toolrule".
    emit_tool_decision(record, scope.sink, call, "allow",
                       base::text::to_lower_ascii(approvals::allow_reason_name(allow->reason)));
  } else if (auto* deny = std::get_if<approvals::decision::Deny>(&decision)) {
    emit_tool_decision(record, scope.sink, call, "deny", "policy");
    return tools::tool_error(fmt::format("Denied by policy: {}", deny->reason));
  } else {
    auto& ask = std::get<approvals::decision::Ask>(decision);
    // A filled verdict is a refusal and becomes the call's output; an empty one falls through to
    // the run below. ask_user has already sent the decision event in both cases.
    if (Verdict refused = ask_user(scope, call, *preview, std::move(ask.reason), record))
      return std::move(*refused);
  }

  // Asked again because the user's answer may have taken long and a stop may have come meanwhile.
  // The decision stays "allow" in the record, but the duration stays unset since nothing ran.
  if (config.shared.estop_latch->latched() || scope.token.stop_requested())
    return tools::tool_error(std::string(kNotRun));
  // The call is held to what was assessed (and perhaps approved): the preview's target goes with it.
  return invoke_with_limit(scope, std::move(tool), call, std::move(preview->target), record);
}

}  // namespace

void emit_tool_decision(storage::ToolCallRecord& record, RunEventSink& sink, const records::ToolCall& call,
                        std::string decision, std::optional<std::string> by) {
  // The record takes copies first, because the event below moves both values away.
  record.decision = decision;
  record.decided_by = by;
  sink.send_event(records::agent_event::ToolDecision{
      .call_id = call.id, .tool = call.name, .decision = std::move(decision), .by = std::move(by)});
}

std::vector<records::Part> collect_image_parts(const std::vector<records::Part>& parts) {
  std::vector<records::Part> images;
  std::ranges::copy_if(parts, std::back_inserter(images), [](const records::Part& part) {
    return std::holds_alternative<records::part::Image>(part);
  });
  return images;
}

records::part::ToolResult run_tool_call(const ToolCallScope& scope, const records::ToolCall& call) {
  scope.sink.send_event(records::agent_event::ToolCallRequested{.step = scope.step, .call = call});
  // The request was announced above, so a call skipped here still shows in the events as
  // requested, and the model still gets an error result for it.
  if (pause_wait(scope.config, scope.token, scope.sink) != PauseAnswer::GoOn) {
    // Skipped before it was examined: no record and no tool_result event.
    tools::ToolOutput output = tools::tool_error(std::string(kNotRun));
    return {.call_id = call.id, .name = call.name, .parts = std::move(output.parts), .is_error = true};
  }

  // Starts as a failure: a call that ends before a decision keeps "error" and no decider, and
  // later steps overwrite what they learn.
  storage::ToolCallRecord record{.id = call.id,
                                 .session_id = scope.identity.session_id,
                                 .run_id = scope.identity.run_id,
                                 .tool = call.name,
                                 .args = call.args,
                                 .decision = "error",
                                 .is_error = true};
  tools::ToolOutput output = examine_and_run(scope, call, record);
  record.result_summary = tools::tool_result_summary(output);
  record.is_error = output.is_error;

  // The event has no empty duration, so a call that never ran reports 0 here while its record
  // keeps the field unset.
  scope.sink.send_event(records::agent_event::ToolResult{
      .call_id = call.id,
      .tool = call.name,
      .is_error = output.is_error,
      .summary = record.result_summary,
      .duration_ms = static_cast<std::uint64_t>(record.duration_ms.value_or(0)),
  });
  // The images are copied, since the parts themselves are still needed for the returned result,
  // which moves them away at the end.
  if (std::vector<records::Part> images = collect_image_parts(output.parts); !images.empty())
    scope.sink.send_event(records::agent_event::ToolImages{
        .step = scope.step, .call_id = call.id, .tool = call.name, .images = std::move(images)});
  // The recorder is optional. The record is handed over only now, when risk, decision, duration,
  // summary and error flag have their final values.
  if (scope.config.shared.recorder) scope.config.shared.recorder->record(record);
  return {
      .call_id = call.id, .name = call.name, .parts = std::move(output.parts), .is_error = output.is_error};
}

}  // namespace tolvar::agent_core
