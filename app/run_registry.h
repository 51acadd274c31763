#pragma once
// The live runs: each run's own stop source (the one stop_run stops) and its pause gate, kept together
// under one lock from the launch until the run task ends.
//
//   registry.add(run_id, stop, gate);          // by the launch, before the run task starts
//   (void)registry.pause(run_id, "Paused by the user");
//   registry.remove(run_id);                    // by the run task, at its end
//
// Every member may be called from any thread. The lock is held only to find or change an entry: a stop
// or a pause is applied after it is released, so the stop callbacks and the gate's waiters never run
// under it.

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/runtime/synchronized.h"
#include "tools/pause_gate.h"

namespace tolvar::app {

class RunRegistry {
 public:
  /// Registers a run; an id registered already keeps its first entry.
  void add(std::string run_id, std::stop_source stop, tools::PauseGate pause);
  /// Forgets the run; an unknown id is ignored.
  void remove(std::string_view run_id);

  /// Requests the run's stop; false when no run with that id is registered.
  [[nodiscard]] bool stop(std::string_view run_id);
  /// Requests the stop of every registered run; the entries stay until their runs remove them.
  void stop_all();

  /// Pauses the run with `reason` unless it holds a reason already (which then stays); false only when
  /// no run with that id is registered.
  [[nodiscard]] bool pause(std::string_view run_id, std::string reason);
  /// Clears the run's pause reason and wakes it; false only when no run with that id is registered.
  [[nodiscard]] bool resume(std::string_view run_id);

  /// Whether a run with that id is registered.
  [[nodiscard]] bool contains(std::string_view run_id) const;
  /// How many runs are registered.
  [[nodiscard]] std::size_t size() const;

 private:
  struct Run {
    std::stop_source stop;
    tools::PauseGate pause;
  };
  using Runs = std::unordered_map<std::string, Run>;

  [[nodiscard]] std::optional<Run> find(std::string_view run_id) const;

  base::runtime::Synchronized<Runs> m_runs;
};

}  // namespace tolvar::app
