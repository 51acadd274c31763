#pragma once
// Results of tool calls that this process gave and could not store. When the store refuses a run's tool
// message, the stored chat keeps the calls without their results, and the next launch in the session
// answers them (run_launch.h). How those calls went is known only to this process: the run's event sink
// keeps it here until that launch has stored the answers. A restart forgets it; the answer then says
// that the call may have run.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent-core/unanswered_calls.h"
#include "base/runtime/synchronized.h"
#include "records/part.h"

namespace tolvar::app {

/// Thread-safe: its one lock is held only to copy or change the map.
class LostToolResults {
 public:
  /// Keeps `results`, in call order, for the calls of the assistant message `asking_id` of `session_id`.
  void keep(std::string_view session_id, std::string asking_id,
            std::vector<records::part::ToolResult> results);
  /// A copy of what is kept for the assistant messages of `session_id`.
  [[nodiscard]] agent_core::KnownAnswers of(std::string_view session_id) const;
  /// Forgets what is kept for the assistant messages of `session_id` that `answered` names: their calls
  /// are answered in the store now.
  void forget(std::string_view session_id, const agent_core::KnownAnswers& answered);

 private:
  base::runtime::Synchronized<std::map<std::string, agent_core::KnownAnswers, std::less<>>> m_kept;
};

}  // namespace tolvar::app
