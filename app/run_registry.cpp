/*
 * Keeps a locked table of registered runs and a list of watching channels. Stop, pause and resume
 * copy a run's handles out under the lock and act on the copies once it is released. A run enters
 * the table through add, gains a view when forward sees its RunStarted, and loses it at
 * RunFinished, while the entry itself stays until remove. Both watch and forward do their whole
 * work, sending included, inside one lock, which keeps snapshot and events in a single order.
 */
#include "app/run_registry.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "base/json/json.h"

namespace tolvar::app {

namespace ae = records::agent_event;

void RunRegistry::add(std::string run_id, std::string session_id, std::stop_source stop,
                      tools::PauseGate pause) {
  m_state.with_lock([&](State& state) {
    // emplace leaves an existing entry untouched, so a repeated id drops the new stop source and
    // gate. The view starts empty, which keeps the run out of live_runs until its RunStarted
    // arrives.
    state.runs.emplace(
        std::move(run_id),
        Run{.session_id = std::move(session_id), .stop = std::move(stop), .pause = std::move(pause)});
  });
}

void RunRegistry::remove(std::string_view run_id) {
  m_state.with_lock([&](State& state) { state.runs.erase(std::string(run_id)); });
}

std::optional<RunRegistry::Controls> RunRegistry::controls_of(std::string_view run_id) const {
  return m_state.with_lock([&](const State& state) -> std::optional<Controls> {
    auto found = state.runs.find(std::string(run_id));
    if (found == state.runs.end()) return std::nullopt;
    // A copied stop_source shares its stop state with the original, so a request made through the
    // copy still reaches the run, even if the entry is removed in between.
    return Controls{.stop = found->second.stop, .pause = found->second.pause};
  });
}

bool RunRegistry::stop(std::string_view run_id) {
  std::optional<Controls> run = controls_of(run_id);
  if (!run) return false;
  run->stop.request_stop();
  return true;
}

void RunRegistry::stop_runs_of(std::optional<std::string_view> session_id) {
  // request_stop runs registered callbacks on the calling thread, and one that called back into
  // the registry would need this lock. A run added after this snapshot is not stopped.
  std::vector<std::stop_source> stops = m_state.with_lock([&](const State& state) {
    std::vector<std::stop_source> found;
    for (const auto& [id, run] : state.runs)
      if (!session_id || run.session_id == *session_id) found.push_back(run.stop);
    return found;
  });
  for (std::stop_source& stop : stops)
    stop.request_stop();
}

void RunRegistry::stop_all() {
  stop_runs_of(std::nullopt);
}

void RunRegistry::stop_session(std::string_view session_id) {
  stop_runs_of(session_id);
}

bool RunRegistry::pause(std::string_view run_id, std::string reason) {
  std::optional<Controls> run = controls_of(run_id);
  if (!run) return false;
  (void)run->pause.pause_if_running(std::move(reason));
  return true;
}

bool RunRegistry::resume(std::string_view run_id) {
  std::optional<Controls> run = controls_of(run_id);
  if (!run) return false;
  (void)run->pause.replace_pause_reason(std::nullopt);
  return true;
}

bool RunRegistry::contains(std::string_view run_id) const {
  return controls_of(run_id).has_value();
}

std::size_t RunRegistry::size() const {
  return m_state.with_lock([](const State& state) { return state.runs.size(); });
}

records::run_watch::LiveRuns RunRegistry::live_runs_of(const State& state) {
  std::vector<std::pair<std::uint64_t, const std::string*>> order;
  for (const auto& [id, run] : state.runs)
    if (run.view) order.emplace_back(run.started, &id);
  // Pairs sort by start number first. Numbers are unique, so the pointers never decide: runs
  // numbered 3, 1, 2 come out as 1, 2, 3.
  std::ranges::sort(order);
  records::run_watch::LiveRuns live;
  for (const auto& [started, id] : order) {
    const Run& run = state.runs.find(*id)->second;
    live.runs.push_back(records::run_watch::LiveRun{
        .run_id = *id, .session_id = run.session_id, .events = run.view->events()});
  }
  return live;
}

records::run_watch::LiveRuns RunRegistry::live_runs() const {
  return m_state.with_lock([](const State& state) { return live_runs_of(state); });
}

std::size_t RunRegistry::watcher_count() const {
  return m_state.with_lock([](const State& state) { return state.watchers.size(); });
}

void RunRegistry::watch(std::shared_ptr<EventChannel> channel) {
  if (!channel) return;
  m_state.with_lock([&](State& state) {
    // Pages that are gone (closed, reloaded) are let go now rather than at the next event; a page that
    // watches again keeps only its new watch.
    std::erase_if(state.watchers, [&](const Watcher& watcher) {
      // Page 0 matches no other watcher, so channels reporting 0 never replace one another.
      return !watcher.channel->listening() ||
             (channel->page() != 0 && watcher.channel->page() == channel->page());
    });
    const std::string first = base::json::to_json(records::RunWatchMessage(live_runs_of(state)));
    // The new watcher's run_id is empty, so its first delta goes out as a whole run_event.
    if (channel->send(first)) state.watchers.push_back(Watcher{.channel = std::move(channel)});
  });
}

void RunRegistry::forward(std::string_view session_id, std::string_view run_id,
                          const records::AgentEvent& event, std::string event_json, EventChannel* own) {
  m_state.with_lock([&](State& state) {
    auto found = state.runs.find(std::string(run_id));
    if (found != state.runs.end()) {
      Run& run = found->second;
      if (const auto* started = std::get_if<ae::RunStarted>(&event)) {
        if (!run.view) {
          run.view.emplace(*started);
          // The first run to start gets 1. A repeated RunStarted finds the view set and keeps the
          // earlier number.
          run.started = ++state.last_started;
        }
      } else if (std::holds_alternative<ae::RunFinished>(event)) {
        run.view.reset();
      } else if (run.view) {
        // Events before RunStarted or after RunFinished change no view but are still sent on
        // below.
        run.view->fold(event);
      }
    }
    // The page that started the run hears it on its own channel and nowhere else.
    const std::uint64_t own_page = own != nullptr ? own->page() : 0;
    const auto* text = std::get_if<ae::TextDelta>(&event);
    const auto* reasoning = std::get_if<ae::ReasoningDelta>(&event);
    const std::string* delta = text != nullptr        ? &text->text
                               : reasoning != nullptr ? &reasoning->text
                                                      : nullptr;
    // A delta goes as its text alone to a page that takes it so: for a watcher, only after a run_event of
    // the same run.
    auto as_delta = [&](const Watcher& watcher) {
      // If deltas arrive for runs A, A, B, A, a watcher gets whole, text, whole, whole, because
      // run_id changes with each switch.
      return delta != nullptr && watcher.run_id == run_id && watcher.channel->carries_deltas();
    };
    const bool whole = std::ranges::any_of(state.watchers, [&](const Watcher& watcher) {
      return (own_page == 0 || watcher.channel->page() != own_page) && !as_delta(watcher);
    });
    // Built once for all watchers, and before event_json is moved into the own channel's send. The
    // test above must match the choices in the erase_if below, or a watcher would be sent an empty
    // message.
    const std::string message =
        whole ? records::write_run_event(run_id, session_id, event_json) : std::string();
    if (own != nullptr) {
      if (delta != nullptr && own->carries_deltas())
        (void)own->send_delta(*delta, reasoning != nullptr);
      else
        (void)own->send(std::move(event_json));
    }
    // A page that no longer reads its channel watches again once it has a stream.
    std::erase_if(state.watchers, [&](Watcher& watcher) {
      // Keeps the watch without touching its run_id, since nothing was sent through it.
      if (own_page != 0 && watcher.channel->page() == own_page) return false;
      if (as_delta(watcher)) return !watcher.channel->send_delta(*delta, reasoning != nullptr);
      watcher.run_id = run_id;
      return !watcher.channel->send(message);
    });
  });
}

}  // namespace tolvar::app
