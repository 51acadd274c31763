#include "app/session_messages.h"

#include <algorithm>
#include <span>
#include <utility>
#include <variant>

#include "records/part.h"
#include "storage/stored_json.h"

namespace tolvar::app {

bool makes_tool_calls(const records::Message& message) {
  return message.role == records::Role::Assistant &&
         std::ranges::any_of(message.parts, [](const records::Part& part) {
           return std::holds_alternative<records::ToolCall>(part);
         });
}

std::expected<void, storage::StorageError> SessionMessages::store_run_message(
    std::string_view session_id, std::string_view after_id, const records::Message& message) {
  const std::string json = storage::message_json(message);
  return store_run_message(session_id, after_id,
                           storage::MessageText{.id = message.id, .role = message.role, .json = json},
                           makes_tool_calls(message));
}

std::expected<void, storage::StorageError> SessionMessages::store_run_message(
    std::string_view session_id, std::string_view after_id, const storage::MessageText& message,
    bool makes_calls) {
  const std::scoped_lock lock(m_mutex);
  if (auto stored = m_store->insert_messages_after(session_id, after_id, std::span(&message, 1)); !stored)
    return stored;
  if (makes_calls) {
    m_open.try_emplace(std::string(session_id)).first->second.insert(std::string(message.id));
  } else if (message.role == records::Role::Tool) {
    if (auto session = m_open.find(session_id); session != m_open.end()) {
      session->second.erase(std::string(after_id));
      if (session->second.empty()) m_open.erase(session);
    }
  }
  return {};
}

void SessionMessages::close(std::string_view session_id, std::string_view asking_id) {
  const std::scoped_lock lock(m_mutex);
  auto session = m_open.find(session_id);
  if (session == m_open.end()) return;
  session->second.erase(std::string(asking_id));
  if (session->second.empty()) m_open.erase(session);
}

agent_core::MessageIds SessionMessages::open_in(std::string_view session_id) const {
  const std::scoped_lock lock(m_mutex);
  auto session = m_open.find(session_id);
  return session == m_open.end() ? agent_core::MessageIds{} : session->second;
}

std::expected<std::vector<records::Message>, std::string> SessionMessages::begin_run(
    std::string_view session_id, const records::Message& user, const std::function<std::string()>& new_id,
    LostToolResults& lost) {
  const std::scoped_lock lock(m_mutex);
  // Under the lock, so the user message is the last of the session when its history is read: a run's
  // messages go in after its own previous one, and another launch waits.
  if (auto appended = m_store->append_message(session_id, std::span(&user, 1)); !appended)
    return std::unexpected(appended.error().text());
  auto stored = m_store->load_messages(session_id);
  if (!stored) return std::unexpected(stored.error().text());
  const auto open_here = m_open.find(session_id);
  const agent_core::MessageIds open =
      open_here == m_open.end() ? agent_core::MessageIds{} : open_here->second;
  std::vector<records::Message> history = agent_core::without_calls_of(std::move(*stored), open);

  // A call stored without its result that no run is running would make every provider refuse the
  // session from now on: it gets a result, stored in its place, so that the chat shows what the model
  // is told: what this process knows of the call when a run of it lost the result, else that the call
  // may have run.
  // What is kept of the calls of a run that has not closed them yet waits for that run's end.
  agent_core::KnownAnswers known = lost.of(session_id);
  std::erase_if(known, [&](const auto& kept) { return open.contains(kept.first); });
  const std::vector<agent_core::CallsAnswer> answers =
      agent_core::answers_to_unanswered_calls(history, new_id, known);
  if (answers.empty()) return agent_core::without_stray_results(std::move(history));
  for (const agent_core::CallsAnswer& answer : answers) {
    if (auto inserted =
            m_store->insert_messages_after(session_id, answer.after_id, std::span(&answer.message, 1));
        !inserted)
      return std::unexpected(inserted.error().text());
  }
  lost.forget(session_id, known);
  stored = m_store->load_messages(session_id);
  if (!stored) return std::unexpected(stored.error().text());
  return agent_core::without_stray_results(agent_core::without_calls_of(std::move(*stored), open));
}

}  // namespace tolvar::app
