#pragma once
// The run task: one agent run from the user's message to its outcome. `run_agent` is the agent core's
// entry point (it reports only through the RunEventSink); `run_agent_task` wraps it for the application
// with the run-status reports and the clean-up.

#include <memory>
#include <stop_token>
#include <vector>

#include "agent-core/agent_config.h"
#include "agent-core/run_event_sink.h"
#include "agent-core/run_host.h"
#include "records/message.h"
#include "records/run_outcome.h"

namespace tolvar::agent_core {

/// How a run ended and the messages it made (the answer that completed it without its parts, which went
/// with its message_done event).
struct RunResult {
  records::RunOutcome outcome{};
  std::vector<records::Message> new_messages{};
};

/// Runs one agent run: sends run_started, forgets the fallback state's per-run marks, links `run_token`
/// to the emergency stop's current token (so stop_run and the emergency stop both reach the run), runs
/// the step loop over a copy of `history`, stops the linked token and sends run_finished. Never fails:
/// every end is an outcome. Blocks the calling thread until the run ends.
[[nodiscard]] RunResult run_agent(const AgentConfig& config, RunEventSink& sink, const RunIdentity& identity,
                                  std::vector<records::Message> history, std::stop_token run_token);

/// What the command layer hands to a run task.
struct RunTask {
  RunIdentity identity{};
  AgentConfig config{};
  /// The session's stored messages, oldest first, ending with the new user message.
  std::vector<records::Message> history{};
  /// The run's own token, registered in the application's token map (stop_run stops it).
  std::stop_token run_token{};
  /// The run has the computer tool; the HUD then follows the run's status.
  bool computer_enabled = false;
};

/// The body of the task the command layer spawns for a run: reports the run running, runs it, reports
/// it idle, saves the learned capabilities (under the fallback lock), removes the run from the run registry,
/// stamps the activity and asks for a refresh of the key information, without waiting for it. Every run
/// ends this way, whatever its outcome.
void run_agent_task(RunHost& host, RunEventSink& sink, RunTask task);

}  // namespace tolvar::agent_core
