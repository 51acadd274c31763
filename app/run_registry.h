#pragma once
// The live runs: the one registry of every run from its launch until its task ends. Each entry holds
// the run's session, its own stop source (the one stop_run stops), its pause gate and what it shows
// now (RunView) to a page that comes back; the run watch is the view of these entries that the pages
// which show runs are fed from.
//
//   registry.add(run_id, session_id, stop, gate);    // by the launch, before the run task starts
//   (void)registry.pause(run_id, "Paused by the user");
//   registry.forward(session_id, run_id, event, json, own);  // by the run's sink, for each event
//   registry.watch(channel);                          // a page: live_runs first, then run_event…
//   registry.remove(run_id);                          // by the run task, at its end
//
// The run watch: a page that starts watching is told every live run first (those between their
// run_started and run_finished), then each event of every run, in one order: nothing falls between
// the two, and nothing comes twice. Each event reaches each page once: the page that started the run
// hears it on the run's own channel, every other watching page through its watch. Any number of pages
// may watch; one whose channel no longer reaches its page is let go. A text or reasoning delta goes as
// its text alone (EventChannel::send_delta) to the run's own page, and to a watching page whose latest
// run_event was of the same run: so a watching page gets no more than the sending one, but for one
// run_event whenever another run's event came between.
//
// Every member may be called from any thread. One lock orders the entries, the watches and every run's
// events; it is held while a message is queued on a channel, which only queues and never waits. A stop
// or a pause is applied after it is released, so the stop callbacks and the gate's waiters never run
// under it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/event_channel.h"
#include "app/run_view.h"
#include "base/runtime/synchronized.h"
#include "records/agent_event.h"
#include "records/run_watch.h"
#include "tools/pause_gate.h"

namespace tolvar::app {

class RunRegistry {
 public:
  // The runs' controls.

  /// Registers a run of the session `session_id`; an id registered already keeps its first entry.
  void add(std::string run_id, std::string session_id, std::stop_source stop, tools::PauseGate pause);
  /// Forgets the run; an unknown id is ignored.
  void remove(std::string_view run_id);

  /// Requests the run's stop; false when no run with that id is registered.
  [[nodiscard]] bool stop(std::string_view run_id);
  /// Requests the stop of every registered run; the entries stay until their runs remove them.
  void stop_all();
  /// Requests the stop of every registered run of the session `session_id`.
  void stop_session(std::string_view session_id);

  /// Pauses the run with `reason` unless it holds a reason already (which then stays); false only when
  /// no run with that id is registered.
  [[nodiscard]] bool pause(std::string_view run_id, std::string reason);
  /// Clears the run's pause reason and wakes it; false only when no run with that id is registered.
  [[nodiscard]] bool resume(std::string_view run_id);

  /// Whether a run with that id is registered.
  [[nodiscard]] bool contains(std::string_view run_id) const;
  /// How many runs are registered.
  [[nodiscard]] std::size_t size() const;

  // The run watch.

  /// Makes `channel` a watching page: it receives the live_runs message at once, then a run_event
  /// message for every event of every live run that it does not hear on the run's own channel. A page
  /// that watches again replaces its earlier watch; a channel that does not take the first message
  /// watches nothing.
  void watch(std::shared_ptr<EventChannel> channel);

  /// One event of the run `run_id` of session `session_id`, already written as `event_json`: kept in
  /// the run's view as far as it shapes what the run shows, sent on `own` (the channel of the page that
  /// started the run, when there is one) and then to every other watching page. A registered run
  /// becomes live with its run_started and stops being live with its run_finished.
  void forward(std::string_view session_id, std::string_view run_id, const records::AgentEvent& event,
               std::string event_json, EventChannel* own = nullptr);

  /// The live runs as a new watcher is told them, in the order they started.
  [[nodiscard]] records::run_watch::LiveRuns live_runs() const;
  /// How many pages watch.
  [[nodiscard]] std::size_t watcher_count() const;

 private:
  struct Run {
    std::string session_id;
    std::stop_source stop;
    tools::PauseGate pause;
    /// From its run_started to its run_finished: what the run shows now.
    std::optional<RunView> view{};
    /// The order of its run_started among the runs.
    std::uint64_t started = 0;
  };
  struct Watcher {
    std::shared_ptr<EventChannel> channel;
    /// The run of the latest run_event sent to the page, to which the deltas sent after it belong.
    std::string run_id{};
  };
  struct State {
    std::unordered_map<std::string, Run> runs{};
    std::vector<Watcher> watchers{};
    std::uint64_t last_started = 0;
  };

  struct Controls {
    std::stop_source stop;
    tools::PauseGate pause;
  };
  [[nodiscard]] std::optional<Controls> controls_of(std::string_view run_id) const;
  // Requests the stop of the runs of `session_id`, or of every run when it is absent.
  void stop_runs_of(std::optional<std::string_view> session_id);
  [[nodiscard]] static records::run_watch::LiveRuns live_runs_of(const State& state);

  base::runtime::Synchronized<State> m_state;
};

}  // namespace tolvar::app
