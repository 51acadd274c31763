/*
 * Wraps the step loop in the events, stop linkage and clean-up that each run needs. The task body
 * reports the run as running, hands its history and token to the run, and then tells the host
 * about the end in a fixed order. The fallback state is shared with other code, so it is touched
 * only under its lock, once before the loop and once after it.
 */
#include "agent-core/run_task.h"

#include <cassert>
#include <utility>

#include "agent-core/step_loop.h"
#include "base/runtime/cancel.h"
#include "records/model_caps.h"

namespace tolvar::agent_core {

RunResult run_agent(const AgentConfig& config, RunEventSink& sink, const RunIdentity& identity,
                    std::vector<records::Message> history, std::stop_token run_token) {
  [[maybe_unused]] const SharedServices& shared = config.shared;
  assert(shared.policy && shared.session_grants && shared.estop_latch && shared.approver && shared.prices &&
         shared.budget_context && shared.usage_store && shared.fallback &&
         "the shared members of a run are always set");
  assert(config.runtime.blocking_pool && config.runtime.tasks && "a run needs the application's threads");

  sink.send_event(
      records::agent_event::RunStarted{.run_id = identity.run_id, .session_id = identity.session_id});
  config.shared.fallback->with_lock([](fallback::FallbackState& state) { fallback::begin_run(state); });
  // Stopped by stop_run (the run token) and by the emergency stop (its current token); stopping it at
  // the end unregisters nothing else and leaves both parents as they are.
  base::runtime::LinkedStopSource linked(std::move(run_token),
                                         config.shared.estop_latch->current_run_token());

  RunResult result;
  // The loop appends to this vector as it goes, so it grows from the stored history into what the
  // next turn sees.
  std::vector<records::Message> conversation = std::move(history);
  approvals::RunGrants run_grants;
  result.outcome =
      agent_run_loop(config, sink, identity, conversation, result.new_messages, linked.token(), run_grants);
  // Whatever still holds the linked token sees a stop before run_finished goes out.
  linked.request_stop();
  sink.send_event(records::agent_event::RunFinished{.run_id = identity.run_id, .outcome = result.outcome});
  return result;
}

void run_agent_task(RunHost& host, RunEventSink& sink, RunTask task) {
  // Refers into `task`, whose identity is never moved from, so it stays valid down to the last
  // host call.
  const std::string& run_id = task.identity.run_id;
  host.emit_run_status(run_id, /*running=*/true, 0, std::nullopt, task.computer_enabled);
  // The messages are stored already: the sink stores each finished message.
  (void)run_agent(task.config, sink, task.identity, std::move(task.history), task.run_token);
  host.emit_run_status(run_id, /*running=*/false, 0, std::nullopt, task.computer_enabled);
  // The save happens inside the lock, so the capabilities cannot change between being written as
  // JSON and being handed to the host.
  task.config.shared.fallback->with_lock([&](const fallback::FallbackState& state) {
    host.save_learned_caps(records::write_learned_caps(state.learned_caps));
  });
  host.remove_run(run_id);
  host.touch_activity();
  host.refresh_key_info();
}

}  // namespace tolvar::agent_core
