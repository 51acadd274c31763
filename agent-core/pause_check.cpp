/*
 * Holds a run while its pause gate gives a reason, reports Paused and Resumed to the sink, and
 * answers whether the run goes on or how it was stopped.
 */
#include "agent-core/pause_check.h"

#include <optional>
#include <string>
#include <utility>

namespace tolvar::agent_core {
namespace {

PauseAnswer stopped_answer(const AgentConfig& config) {
  return config.shared.estop_latch->latched() ? PauseAnswer::EStopped : PauseAnswer::Cancelled;
}

}  // namespace

PauseAnswer pause_wait(const AgentConfig& config, std::stop_token token, RunEventSink& sink) {
  // Asked before the token: an emergency stop also stops the run's token, so the other order could
  // answer Cancelled for it.
  if (config.shared.estop_latch->latched()) return PauseAnswer::EStopped;
  if (token.stop_requested()) return PauseAnswer::Cancelled;
  std::optional<std::string> reason = config.tool_context.pause.pause_reason();
  if (!reason) return PauseAnswer::GoOn;

  sink.send_event(records::agent_event::Paused{std::move(*reason)});
  bool resumed = false;
  {
    tools::PauseWatcher watcher = config.tool_context.pause.subscribe();
    // Read before the first wait, so a resume between pause_reason and subscribe ends the pause at
    // once.
    std::optional<std::string> current = watcher.read();
    while (true) {
      if (!current) {
        resumed = true;
        break;
      }
      auto next = watcher.wait_changed(token);
      // Cancelled (the run was stopped) or Closed (the gate is gone): both end the wait as a stop.
      if (!next) break;
      // A changed reason keeps the loop waiting without a second Paused event.
      current = watcher.read();
    }
  }
  if (!resumed) return stopped_answer(config);
  sink.send_event(records::agent_event::Resumed{});
  // A stop may have come in by the time of the resume, so Resumed does not guarantee GoOn.
  if (config.shared.estop_latch->latched()) return PauseAnswer::EStopped;
  if (token.stop_requested()) return PauseAnswer::Cancelled;
  return PauseAnswer::GoOn;
}

}  // namespace tolvar::agent_core
