#pragma once
// The bodies of the run-control commands: stop_run, pause_run, resume_run, respond_approval,
// emergency_stop and resume_after_estop. They answer as soon as the token, gate or broker has been told,
// without waiting for the run to react; the run-map locks are held only for the lookup.

#include <expected>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "records/approval_response.h"

namespace tolvar::app {

/// The pause reason of pause_run.
inline constexpr std::string_view kPausedByUser = "Paused by the user";

/// Cancels the run's token; false when no run with that id is registered.
[[nodiscard]] bool stop_run(AppState& state, std::string_view run_id);
/// Pauses the run unless it holds a pause reason already (the takeover guard's stays); true for every
/// registered run.
[[nodiscard]] bool pause_run(AppState& state, std::string_view run_id);
/// Clears the run's pause reason and wakes it; true for every registered run. Fails with "Emergency stop
/// is active. Click Resume in the main window first." while the emergency stop is latched.
[[nodiscard]] std::expected<bool, std::string> resume_run(AppState& state, std::string_view run_id);
/// Hands the answer to the pending request `id`; true when its waiting run took it.
[[nodiscard]] bool respond_approval(AppState& state, std::string_view id, records::ApprovalResponse response);
/// Engages the emergency stop with the source "button".
void emergency_stop(AppState& state);
/// Releases the emergency stop, engaged or not.
void resume_after_estop(AppState& state);

}  // namespace tolvar::app
