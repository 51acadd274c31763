#pragma once
// The pause and stop check a run makes at its safe points (the start of every step and of every tool
// call): whether to go on, and while the run's pause gate holds a reason, the report of the pause, the
// wait, and the report of the resumption.

#include <stop_token>

#include "agent-core/agent_config.h"
#include "agent-core/run_event_sink.h"

namespace tolvar::agent_core {

/// The answer of pause_wait.
enum class PauseAnswer {
  GoOn,
  Cancelled,  // the run's token was stopped
  EStopped,   // the emergency stop is latched (it wins over a stopped token)
};

/// Checks the latch, then the token, then the pause gate of the run's tool context. While the gate holds
/// a reason: sends `paused` with it once, waits until the gate is cleared (a change of reason sends
/// nothing) or the token stops, then sends `resumed` (only on a resumption) and checks the latch and the
/// token again. A wait ended by a stop answers EStopped when latched, else Cancelled. Holds no lock while
/// waiting.
[[nodiscard]] PauseAnswer pause_wait(const AgentConfig& config, std::stop_token token, RunEventSink& sink);

}  // namespace tolvar::agent_core
