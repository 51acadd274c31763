#pragma once
// RunEventSink: where a run reports each of its events, in the order it produces them. The application
// forwards them to the front end (and stores finished messages, saves a changed policy, updates the
// run status); tests record them.

#include <optional>
#include <string>

#include "records/agent_event.h"

namespace tolvar::agent_core {

class RunEventSink {
 public:
  virtual ~RunEventSink() = default;
  /// Handles one event and returns when done; never fails toward the run. Called from the run's thread
  /// only, one event at a time.
  virtual void send_event(records::AgentEvent event) = 0;

  /// Why the run's finished messages are no longer kept: the error that kept one of them out of the
  /// session (no later one is kept after it), or none while every one is. A run runs no tool call of an
  /// answer that is not kept: a call that ran would leave no trace of itself in the session. A sink
  /// that keeps no messages answers none. Called from the run's thread only.
  [[nodiscard]] virtual std::optional<std::string> not_kept() const { return std::nullopt; }
};

}  // namespace tolvar::agent_core
