#pragma once
// The run watch: what the main window's page needs to show every live run, also one it did not start
// (the page was reloaded, or opened in a new tab, while the run went on). Each run's event sink hands
// every event here; the watch keeps, per live run, the few events that rebuild what the run shows now
// and passes every event on to the page that watches. A page that starts watching is told every live
// run first, then each event, in one order: nothing falls between the two, and nothing comes twice.
//
//   watch.watch(channel);                          // the page: live_runs first, then run_event…
//   watch.forward("s1", "r1", event, event_json, own);  // a run's sink, for each of its events
//
// The main window is the one window that watches and it holds one page at a time, so a new watch
// replaces the one before (whose page is gone, or lost its event stream and watches again).
//
// Every member may be called from any thread. One lock orders the watch against every run's events;
// it is held while a message is queued on the channel, which only queues and never waits.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/event_channel.h"
#include "base/runtime/synchronized.h"
#include "records/agent_event.h"
#include "records/run_watch.h"

namespace tolvar::app {

/// The most text of one step a live run keeps for a page that comes back: the end of it, where the
/// page goes on. A page that was away for a longer answer shows its last part until the answer is
/// stored.
inline constexpr std::size_t kMaxKeptStreamBytes = std::size_t{256} << 10;
/// The most tool calls of one step a live run keeps; the newest stay.
inline constexpr std::size_t kMaxKeptToolCalls = 64;

class RunWatch {
 public:
  /// Makes `channel` the watching page: it receives the live_runs message at once, then a run_event
  /// message for every event of every live run. An earlier watcher is dropped.
  void watch(std::shared_ptr<EventChannel> channel);

  /// One event of the run `run_id` of session `session_id`, already written as `event_json`: kept
  /// for later watchers as far as it shapes what the run shows, sent on `own` (the channel of the
  /// window that started the run, when there is one) and then to the watcher. A run becomes live with
  /// its run_started and ends with its run_finished. The page that started the run thus hears each
  /// event on its own channel first, and a watch that starts in between lists the run exactly when
  /// that page has heard its run_started.
  void forward(std::string_view session_id, std::string_view run_id, const records::AgentEvent& event,
               std::string event_json, EventChannel* own = nullptr);

  /// The live runs as a new watcher is told them.
  [[nodiscard]] records::run_watch::LiveRuns live_runs() const;

 private:
  // What one live run shows now, as the events that rebuild it.
  struct Kept {
    std::string session_id{};
    records::agent_event::RunStarted started{};
    std::optional<records::agent_event::BudgetWarning> budget_warning{};
    std::optional<records::agent_event::StepStarted> step{};
    // A switch since the step started.
    std::optional<records::agent_event::ModelSwitched> switched{};
    std::optional<records::agent_event::ProviderError> last_error{};
    // The tool calls of the step: each request, then its decision and result once known.
    struct Call {
      records::agent_event::ToolCallRequested requested{};
      std::optional<records::agent_event::ToolDecision> decision{};
      std::optional<records::agent_event::ToolResult> result{};
    };
    std::vector<Call> calls{};
    std::optional<records::agent_event::ApprovalPending> pending{};
    // The answer streamed in the step; its end when it grew past kMaxKeptStreamBytes.
    std::string text{};
    std::optional<records::agent_event::Paused> paused{};
    std::optional<records::agent_event::Usage> usage{};

    void fold(const records::AgentEvent& event);
    [[nodiscard]] std::vector<records::AgentEvent> events() const;
  };

  struct State {
    // By run id; the order of start is kept by `started_order`.
    std::map<std::string, Kept, std::less<>> runs{};
    std::vector<std::string> started_order{};
    std::shared_ptr<EventChannel> watcher{};
  };

  [[nodiscard]] static records::run_watch::LiveRuns live_runs_of(const State& state);

  base::runtime::Synchronized<State> m_state;
};

}  // namespace tolvar::app
