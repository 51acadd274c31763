#include "app/run_control_commands.h"

#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "app/estop.h"

namespace tolvar::app {

namespace {

template <typename Map>
std::optional<typename Map::mapped_type> find_run(MutexGuarded<Map>& runs, std::string_view run_id) {
  std::lock_guard lock(runs.mutex);
  auto found = runs.value.find(std::string(run_id));
  if (found == runs.value.end()) return std::nullopt;
  return found->second;
}

}  // namespace

bool stop_run(AppState& state, std::string_view run_id) {
  std::optional<std::stop_source> token = find_run(*state.run_tokens, run_id);
  if (!token) return false;
  token->request_stop();
  return true;
}

bool pause_run(AppState& state, std::string_view run_id) {
  std::optional<tools::PauseGate> gate = find_run(*state.run_pauses, run_id);
  if (!gate) return false;
  (void)gate->pause_if_running(std::string(kPausedByUser));
  return true;
}

std::expected<bool, std::string> resume_run(AppState& state, std::string_view run_id) {
  if (state.estop_latch->latched())
    return std::unexpected("Emergency stop is active. Click Resume in the main window first.");
  std::optional<tools::PauseGate> gate = find_run(*state.run_pauses, run_id);
  if (!gate) return false;
  (void)gate->replace_pause_reason(std::nullopt);
  return true;
}

bool respond_approval(AppState& state, std::string_view id, records::ApprovalResponse response) {
  return state.broker->resolve_approval(id, std::move(response));
}

void emergency_stop(AppState& state) {
  engage_estop(state, "button");
}

void resume_after_estop(AppState& state) {
  resume_estop(state);
}

}  // namespace tolvar::app
