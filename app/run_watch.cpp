#include "app/run_watch.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "base/json/json.h"

namespace tolvar::app {

namespace {

namespace ae = records::agent_event;

// Drops the front of `text` so that it keeps at most `limit` bytes, starting on a character.
void keep_end(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  // Cut below the limit, so that a long answer is not cut again at every fragment.
  std::size_t cut = text.size() - limit * 3 / 4;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    ++cut;
  text.erase(0, cut);
}

}  // namespace

void RunWatch::Kept::fold(const records::AgentEvent& event) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ae::StepStarted>) {
          step = e;
          switched.reset();
          calls.clear();
          text.clear();
        } else if constexpr (std::is_same_v<E, ae::ModelSwitched>) {
          switched = e;
        } else if constexpr (std::is_same_v<E, ae::TextDelta>) {
          text += e.text;
          keep_end(text, kMaxKeptStreamBytes);
        } else if constexpr (std::is_same_v<E, ae::StreamReset>) {
          text.clear();
        } else if constexpr (std::is_same_v<E, ae::ProviderError>) {
          last_error = e;
        } else if constexpr (std::is_same_v<E, ae::BudgetWarning>) {
          budget_warning = e;
        } else if constexpr (std::is_same_v<E, ae::ToolCallRequested>) {
          calls.push_back(Call{.requested = e, .decision = std::nullopt, .result = std::nullopt});
          if (calls.size() > kMaxKeptToolCalls) calls.erase(calls.begin());
        } else if constexpr (std::is_same_v<E, ae::ApprovalPending>) {
          pending = e;
        } else if constexpr (std::is_same_v<E, ae::ToolDecision> || std::is_same_v<E, ae::ToolResult>) {
          if (pending && pending->request.call_id == e.call_id) pending.reset();
          auto call =
              std::ranges::find_if(calls, [&](const Call& c) { return c.requested.call.id == e.call_id; });
          if (call == calls.end()) return;
          if constexpr (std::is_same_v<E, ae::ToolDecision>)
            call->decision = e;
          else
            call->result = e;
        } else if constexpr (std::is_same_v<E, ae::Usage>) {
          usage = e;
        } else if constexpr (std::is_same_v<E, ae::MessageDone>) {
          // The answer is stored now; the page reads it with the session.
          if (e.message.role == records::Role::Assistant) text.clear();
        } else if constexpr (std::is_same_v<E, ae::Paused>) {
          paused = e;
        } else if constexpr (std::is_same_v<E, ae::Resumed>) {
          paused.reset();
        }
        // run_started and run_finished make and end the run; reasoning, screenshots and policy changes
        // are not shown again to a page that comes back.
      },
      static_cast<const records::AgentEvent::variant&>(event));
}

std::vector<records::AgentEvent> RunWatch::Kept::events() const {
  // In an order that folds to the same state: a step's start empties the streamed text, and a
  // decision closes the question of its call.
  std::vector<records::AgentEvent> out;
  out.emplace_back(started);
  if (budget_warning) out.emplace_back(*budget_warning);
  if (step) out.emplace_back(*step);
  if (switched) out.emplace_back(*switched);
  if (last_error) out.emplace_back(*last_error);
  for (const Call& call : calls) {
    out.emplace_back(call.requested);
    if (call.decision) out.emplace_back(*call.decision);
    if (call.result) out.emplace_back(*call.result);
  }
  if (pending) out.emplace_back(*pending);
  if (!text.empty()) out.emplace_back(ae::TextDelta{.text = text});
  if (paused) out.emplace_back(*paused);
  if (usage) out.emplace_back(*usage);
  return out;
}

records::run_watch::LiveRuns RunWatch::live_runs_of(const State& state) {
  records::run_watch::LiveRuns live;
  for (const std::string& run_id : state.started_order) {
    const Kept& kept = state.runs.find(run_id)->second;
    live.runs.push_back(records::run_watch::LiveRun{
        .run_id = run_id, .session_id = kept.session_id, .events = kept.events()});
  }
  return live;
}

records::run_watch::LiveRuns RunWatch::live_runs() const {
  return m_state.with_lock([](const State& state) { return live_runs_of(state); });
}

void RunWatch::watch(std::shared_ptr<EventChannel> channel) {
  m_state.with_lock([&](State& state) {
    state.watcher = nullptr;
    if (!channel) return;
    const std::string first = base::json::to_json(records::RunWatchMessage(live_runs_of(state)));
    if (channel->send(first)) state.watcher = std::move(channel);
  });
}

void RunWatch::forward(std::string_view session_id, std::string_view run_id, const records::AgentEvent& event,
                       std::string event_json, EventChannel* own) {
  m_state.with_lock([&](State& state) {
    if (const auto* started = std::get_if<ae::RunStarted>(&event)) {
      if (!state.runs.contains(run_id)) {
        state.runs.emplace(std::string(run_id),
                           Kept{.session_id = std::string(session_id), .started = *started});
        state.started_order.emplace_back(run_id);
      }
    } else if (std::holds_alternative<ae::RunFinished>(event)) {
      if (auto found = state.runs.find(run_id); found != state.runs.end()) state.runs.erase(found);
      std::erase(state.started_order, run_id);
    } else if (auto kept = state.runs.find(run_id); kept != state.runs.end()) {
      kept->second.fold(event);
    }
    std::string watched =
        state.watcher ? records::write_run_event(run_id, session_id, event_json) : std::string();
    if (own != nullptr) (void)own->send(std::move(event_json));
    // A page that no longer reads its channel watches again once it has a stream.
    if (state.watcher && !state.watcher->send(std::move(watched))) state.watcher = nullptr;
  });
}

}  // namespace tolvar::app
