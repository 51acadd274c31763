/*
 * Keeps tool results in a two-level map, from session to asking message to results, with each
 * method doing its whole lookup and change under one lock.
 */
#include "app/lost_tool_results.h"

#include <utility>

namespace tolvar::app {

void LostToolResults::keep(std::string_view session_id, std::string asking_id,
                           std::vector<records::part::ToolResult> results) {
  m_kept.with_lock([&](auto& kept) {
    // An existing session entry is reused, so results kept earlier for its other messages stay.
    auto session = kept.try_emplace(std::string(session_id)).first;
    session->second.insert_or_assign(std::move(asking_id), std::move(results));
  });
}

agent_core::KnownAnswers LostToolResults::of(std::string_view session_id) const {
  return m_kept.with_lock([&](const auto& kept) {
    const auto session = kept.find(session_id);
    return session == kept.end() ? agent_core::KnownAnswers{} : session->second;
  });
}

void LostToolResults::forget(std::string_view session_id, const agent_core::KnownAnswers& answered) {
  m_kept.with_lock([&](auto& kept) {
    const auto session = kept.find(session_id);
    if (session == kept.end()) return;
    // Only the messages named go, so results kept since the caller took its copy survive.
    for (const auto& [asking_id, results] : answered)
      session->second.erase(asking_id);
    if (session->second.empty()) kept.erase(session);
  });
}

}  // namespace tolvar::app
