#pragma once
// RunEventSink: where a run reports each of its events, in the order it produces them. The application
// forwards them to the front end (and stores finished messages, saves a changed policy, updates the
// run status); tests record them.

#include "records/agent_event.h"

namespace tolvar::agent_core {

class RunEventSink {
 public:
  virtual ~RunEventSink() = default;
  /// Handles one event and returns when done; never fails toward the run. Called from the run's thread
  /// only, one event at a time.
  virtual void send_event(records::AgentEvent event) = 0;
};

}  // namespace tolvar::agent_core
