#pragma once
// What one live run shows to a page that comes back to it (the page was reloaded, or opened in a new
// tab, while the run went on): the few events that rebuild what the run shows now, folded from every
// event the run sends. The live runs' registry keeps one per run (RunRegistry).
//
//   RunView view(started);            // from the run's run_started
//   view.fold(event);                 // each later event
//   page.show(view.events());         // run_started, the step, its calls, the question, the text…

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "records/agent_event.h"

namespace tolvar::app {

/// The most text of one step a live run keeps for a page that comes back: the end of it, where the
/// page goes on. A page that was away for a longer answer shows its last part until the answer is
/// stored.
inline constexpr std::size_t kMaxKeptStreamBytes = std::size_t{256} << 10;
/// The most tool calls of one step a live run keeps; the newest stay.
inline constexpr std::size_t kMaxKeptToolCalls = 64;

class RunView {
 public:
  explicit RunView(records::agent_event::RunStarted started) : m_started(std::move(started)) {}

  /// Takes in one later event of the run, as far as it shapes what the run shows.
  void fold(const records::AgentEvent& event);
  /// Events that fold, in this order, to what the run shows now; run_started first.
  [[nodiscard]] std::vector<records::AgentEvent> events() const;

 private:
  // The tool calls of the step: each request, then its decision and result once known.
  struct Call {
    records::agent_event::ToolCallRequested requested{};
    std::optional<records::agent_event::ToolDecision> decision{};
    std::optional<records::agent_event::ToolResult> result{};
  };

  records::agent_event::RunStarted m_started;
  std::optional<records::agent_event::BudgetWarning> m_budget_warning;
  std::optional<records::agent_event::StepStarted> m_step;
  // A switch since the step started.
  std::optional<records::agent_event::ModelSwitched> m_switched;
  std::optional<records::agent_event::ProviderError> m_last_error;
  std::vector<Call> m_calls;
  std::optional<records::agent_event::ApprovalPending> m_pending;
  // The answer streamed in the step; its end when it grew past kMaxKeptStreamBytes.
  std::string m_text;
  std::optional<records::agent_event::Paused> m_paused;
  std::optional<records::agent_event::Usage> m_usage;
};

}  // namespace tolvar::app
