/*
 * Forwards each run command to the run registry or the approval broker and returns that call's
 * answer; only resuming adds a check, against the emergency stop's latch.
 */
#include "app/run_control_commands.h"

#include <utility>

namespace tolvar::app {

bool stop_run(const RunControlServices& services, std::string_view run_id) {
  return services.runs.stop(run_id);
}

bool pause_run(const RunControlServices& services, std::string_view run_id) {
  return services.runs.pause(run_id, std::string(kPausedByUser));
}

std::expected<bool, std::string> resume_run(const RunControlServices& services, std::string_view run_id) {
  // Checked before the registry is called, so a refused resume leaves the run's pause reason in
  // place.
  if (services.estop_latch.latched())
    return std::unexpected("Emergency stop is active. Click Resume in the main window first.");
  return services.runs.resume(run_id);
}

bool respond_approval(const RunControlServices& services, std::string_view id,
                      records::ApprovalResponse response) {
  return services.broker.resolve_approval(id, std::move(response));
}

}  // namespace tolvar::app
