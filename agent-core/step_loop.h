#pragma once
// The step loop of a run: in every step, the pause and stop check, one model turn over the trimmed
// conversation, the assistant message with its usage and cost, and, when the answer asks for tools,
// every tool call and the tool message. The run ends when an answer asks for no tool, the step limit is
// used up, the run is stopped, a model turn cannot go on, the tools keep failing, or an answer that asks
// for tools could not be saved.

#include <stop_token>
#include <string_view>
#include <vector>

#include "agent-core/agent_config.h"
#include "agent-core/run_event_sink.h"
#include "approvals/decision.h"
#include "records/message.h"
#include "records/run_outcome.h"

namespace tolvar::agent_core {

/// A run pauses when this many steps in a row had only failed tool calls, plus one.
inline constexpr std::uint32_t kMaxFailedToolSteps = 3;

/// The pause reason of a run whose answer asks for tools and could not be saved, filled with the
/// store's error: its calls are not run, since nothing in the session would show that they did.
inline constexpr std::string_view kAnswerNotKeptText =
    "the model's answer could not be saved ({}), so its tool calls were not run";

/// A message of the run: a fresh id from the runtime's source, the role and the parts, nothing else.
[[nodiscard]] records::Message new_run_message(const AgentConfig& config, records::Role role,
                                               std::vector<records::Part> parts);

/// Runs the steps 1 to `max_steps` and returns how the run ended. Every message the loop makes is
/// appended to `new_messages` (what the run made), and to `conversation` (what the next turn sees) unless
/// it is the answer that completes the run; that answer's parts go only with its message_done event, and
/// `new_messages` holds it without them.
[[nodiscard]] records::RunOutcome agent_run_loop(const AgentConfig& config, RunEventSink& sink,
                                                 const RunIdentity& identity,
                                                 std::vector<records::Message>& conversation,
                                                 std::vector<records::Message>& new_messages,
                                                 std::stop_token token, approvals::RunGrants& run_grants);

}  // namespace tolvar::agent_core
