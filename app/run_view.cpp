#include "app/run_view.h"

#include <algorithm>
#include <utility>
#include <variant>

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

void RunView::fold(const records::AgentEvent& event) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ae::StepStarted>) {
          m_step = e;
          m_switched.reset();
          m_calls.clear();
          m_text.clear();
        } else if constexpr (std::is_same_v<E, ae::ModelSwitched>) {
          m_switched = e;
        } else if constexpr (std::is_same_v<E, ae::TextDelta>) {
          m_text += e.text;
          keep_end(m_text, kMaxKeptStreamBytes);
        } else if constexpr (std::is_same_v<E, ae::StreamReset>) {
          m_text.clear();
        } else if constexpr (std::is_same_v<E, ae::ProviderError>) {
          m_last_error = e;
        } else if constexpr (std::is_same_v<E, ae::BudgetWarning>) {
          m_budget_warning = e;
        } else if constexpr (std::is_same_v<E, ae::ToolCallRequested>) {
          m_calls.push_back(Call{.requested = e, .decision = std::nullopt, .result = std::nullopt});
          if (m_calls.size() > kMaxKeptToolCalls) m_calls.erase(m_calls.begin());
        } else if constexpr (std::is_same_v<E, ae::ApprovalPending>) {
          m_pending = e;
        } else if constexpr (std::is_same_v<E, ae::ToolDecision> || std::is_same_v<E, ae::ToolResult>) {
          if (m_pending && m_pending->request.call_id == e.call_id) m_pending.reset();
          auto call =
              std::ranges::find_if(m_calls, [&](const Call& c) { return c.requested.call.id == e.call_id; });
          if (call == m_calls.end()) return;
          if constexpr (std::is_same_v<E, ae::ToolDecision>)
            call->decision = e;
          else
            call->result = e;
        } else if constexpr (std::is_same_v<E, ae::Usage>) {
          m_usage = e;
        } else if constexpr (std::is_same_v<E, ae::MessageDone>) {
          // The answer is stored now; the page reads it with the session.
          if (e.message.role == records::Role::Assistant) m_text.clear();
        } else if constexpr (std::is_same_v<E, ae::Paused>) {
          m_paused = e;
        } else if constexpr (std::is_same_v<E, ae::Resumed>) {
          m_paused.reset();
        }
        // run_started and run_finished make and end the run; reasoning, screenshots and policy changes
        // are not shown again to a page that comes back.
      },
      static_cast<const records::AgentEvent::variant&>(event));
}

std::vector<records::AgentEvent> RunView::events() const {
  // In an order that folds to the same state: a step's start empties the streamed text, and a
  // decision closes the question of its call.
  std::vector<records::AgentEvent> out;
  out.emplace_back(m_started);
  if (m_budget_warning) out.emplace_back(*m_budget_warning);
  if (m_step) out.emplace_back(*m_step);
  if (m_switched) out.emplace_back(*m_switched);
  if (m_last_error) out.emplace_back(*m_last_error);
  for (const Call& call : m_calls) {
    out.emplace_back(call.requested);
    if (call.decision) out.emplace_back(*call.decision);
    if (call.result) out.emplace_back(*call.result);
  }
  if (m_pending) out.emplace_back(*m_pending);
  if (!m_text.empty()) out.emplace_back(ae::TextDelta{.text = m_text});
  if (m_paused) out.emplace_back(*m_paused);
  if (m_usage) out.emplace_back(*m_usage);
  return out;
}

}  // namespace tolvar::app
