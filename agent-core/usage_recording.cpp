/*
 * Stores a model call's usage at once and, for some calls, replaces it later from a background
 * task. The id that record_usage returns ties the two steps together: spawn_usage_reconcile
 * carries it into the task, where reconcile_usage updates the event under it. The insert therefore
 * has to come before the spawn.
 */
#include "agent-core/usage_recording.h"

#include <utility>

#include "base/log.h"
#include "base/runtime/sleep.h"

namespace tolvar::agent_core {

std::string record_usage(const AgentConfig& config, const RunIdentity& identity, storage::UsageEvent call) {
  call.id = new_uuid_text(config.runtime);
  call.ts = config.runtime.utc_clock->now();
  call.session_id = identity.session_id;
  call.run_id = identity.run_id;
  if (auto inserted = config.shared.usage_store->insert_usage_event(call); !inserted)
    base::logger("agent_core")->warn("usage record failed: usage store: {}", inserted.error());
  // A member of a parameter is not moved by a plain return; the store has had its look at `call`
  // by now.
  return std::move(call.id);
}

void spawn_usage_reconcile(const AgentConfig& config, std::shared_ptr<const providers::ChatProvider> client,
                           std::optional<std::string> generation_id, std::string event_id) {
  if (!generation_id) return;
  if (!client->is_openrouter()) return;
  if (config.reconcile_delays.empty()) return;
  // The task can outlive the run and its configuration, so it copies the delays and shares
  // ownership of client and store. The clock is a bare pointer and must outlive the task.
  config.runtime.tasks->spawn(
      "usage reconcile",
      [delays = config.reconcile_delays, generation_id = std::move(*generation_id),
       event_id = std::move(event_id), client = std::move(client), store = config.shared.usage_store,
       clock = config.runtime.monotonic_clock](std::stop_token token) mutable {
        reconcile_usage(std::move(delays), std::move(generation_id), std::move(event_id), std::move(client),
                        std::move(store), *clock, std::move(token));
      });
}

void reconcile_usage(std::vector<std::chrono::nanoseconds> delays, std::string generation_id,
                     std::string event_id, std::shared_ptr<const providers::ChatProvider> client,
                     std::shared_ptr<storage::UsageStore> store, base::runtime::MonotonicClock& clock,
                     std::stop_token token) {
  for (std::chrono::nanoseconds delay : delays) {
    // Stopped only when the application ends.
    if (!base::runtime::sleep_for(clock, delay, token)) return;
    auto answer = client->generation_cost(generation_id, token);
    // After the last delay the loop just ends, and the stored figures stay as they were.
    if (!answer || !*answer) continue;
    if (auto updated = store->update_usage_event(event_id, **answer); !updated)
      base::logger("agent_core")->warn("usage reconcile failed: usage store: {}", updated.error());
    return;
  }
}

}  // namespace tolvar::agent_core
