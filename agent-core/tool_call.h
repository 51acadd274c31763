#pragma once
// One tool call of a step: find the tool, check the arguments, let the tool assess the call, apply the
// approval decision (asking the user through the Approver when it says so, and recording the grants
// the answer makes), run the tool under its time limit, report every stage as run events, record the
// call, and always give back exactly one tool_result part for the step's tool message.

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "agent-core/agent_config.h"
#include "agent-core/run_event_sink.h"
#include "approvals/decision.h"
#include "records/part.h"
#include "records/tool_call.h"
#include "storage/tool_call_record.h"

namespace tolvar::agent_core {

/// What a tool call needs of its run besides the configuration.
struct ToolCallScope {
  const AgentConfig& config;
  const RunIdentity& identity;
  RunEventSink& sink;
  /// The run's token (linked to the emergency stop).
  std::stop_token token;
  /// The run's grants of approve_run answers; only the run's own thread touches them.
  approvals::RunGrants& run_grants;
  std::uint32_t step = 0;
  /// The model that asked for the call (the step's model_actual), shown in an approval request.
  const std::string& model;
};

/// Runs `call` as described above and returns its tool_result part. Every failure becomes a result with
/// `is_error` set; nothing fails the run.
[[nodiscard]] records::part::ToolResult run_tool_call(const ToolCallScope& scope,
                                                      const records::ToolCall& call);

/// Stores `decision` and `by` in the record and sends tool_decision for the call.
void emit_tool_decision(storage::ToolCallRecord& record, RunEventSink& sink, const records::ToolCall& call,
                        std::string decision, std::optional<std::string> by);

/// Copies of the image parts of `parts`, in order.
[[nodiscard]] std::vector<records::Part> collect_image_parts(const std::vector<records::Part>& parts);

}  // namespace tolvar::agent_core
