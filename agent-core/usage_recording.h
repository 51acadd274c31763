#pragma once
// Usage recording: every model call of a run leaves one usage event in the store. For an OpenRouter call
// that broke off after something was streamed and whose error named the generation, a background task
// later asks OpenRouter for the real figures and corrects the stored event.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent-core/agent_config.h"
#include "providers/chat_provider.h"
#include "records/provider_id.h"
#include "records/usage.h"
#include "storage/usage_store.h"

namespace tolvar::agent_core {

/// Inserts the usage event of one model call into the configuration's usage store and returns its id,
/// also when the insert failed, which only logs the warning "usage record failed: usage store: {}".
/// The caller fills in the call (`message_id`, absent for a call that broke off; the entry called;
/// `model_actual`, the requested model for a call that broke off; the priced usage; the fallback
/// reason, or for a call that broke off the note "cancelled" or "interrupted: {}"); the id (a fresh
/// one), the time (the runtime's UTC clock) and the run's ids are set here. Does not wait.
std::string record_usage(const AgentConfig& config, const RunIdentity& identity, storage::UsageEvent call);

/// Starts reconcile_usage on the runtime's task registry when there is a generation id, the client is
/// OpenRouter's and the configuration has reconcile delays; otherwise does nothing. Returns at once.
void spawn_usage_reconcile(const AgentConfig& config, std::shared_ptr<const providers::ChatProvider> client,
                           std::optional<std::string> generation_id, std::string event_id);

/// The reconciliation: for each delay in order, sleeps it on `clock`, asks `client` for the generation's
/// usage and, at the first answer with usage, updates event `event_id` in `store` (a failed update logs
/// "usage reconcile failed: usage store: {}") and stops. Errors and answers without usage go on to the
/// next delay. Ends early, without a word, when `token` stops.
void reconcile_usage(std::vector<std::chrono::nanoseconds> delays, std::string generation_id,
                     std::string event_id, std::shared_ptr<const providers::ChatProvider> client,
                     std::shared_ptr<storage::UsageStore> store, base::runtime::MonotonicClock& clock,
                     std::stop_token token);

}  // namespace tolvar::agent_core
