#pragma once
// The bodies of the run-control commands: stop_run, pause_run, resume_run and respond_approval (the
// emergency stop's two commands are engage_estop and resume_estop, estop.h). They answer as soon as the
// token, gate or broker has been told, without waiting for the run to react.

#include <expected>
#include <string>
#include <string_view>

#include "app/run_registry.h"
#include "approvals/approval_broker.h"
#include "approvals/estop_latch.h"
#include "records/approval_response.h"

namespace tolvar::app {

/// The pause reason of pause_run.
inline constexpr std::string_view kPausedByUser = "Paused by the user";

/// What the run-control commands use: the live runs, the emergency stop's flag and the pending
/// approvals.
struct RunControlServices {
  RunRegistry& runs;
  const approvals::EStopLatch& estop_latch;
  approvals::ApprovalBroker& broker;
};

/// Cancels the run's token; false when no run with that id is registered.
[[nodiscard]] bool stop_run(const RunControlServices& services, std::string_view run_id);
/// Pauses the run unless it holds a pause reason already (the takeover guard's stays); true for every
/// registered run.
[[nodiscard]] bool pause_run(const RunControlServices& services, std::string_view run_id);
/// Clears the run's pause reason and wakes it; true for every registered run. Fails with "Emergency stop
/// is active. Click Resume in the main window first." while the emergency stop is latched.
[[nodiscard]] std::expected<bool, std::string> resume_run(const RunControlServices& services,
                                                          std::string_view run_id);
/// Hands the answer to the pending request `id`; true when its waiting run took it.
[[nodiscard]] bool respond_approval(const RunControlServices& services, std::string_view id,
                                    records::ApprovalResponse response);

}  // namespace tolvar::app
