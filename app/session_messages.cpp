#include "app/session_messages.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <mutex>
#include <set>
#include <span>
#include <utility>

#include "agent-core/unanswered_calls.h"
#include "base/runtime/ticket_lock.h"
#include "base/try.h"
#include "storage/stored_json.h"

namespace tolvar::app {

struct SessionMessages::Chat {
  explicit Chat(std::shared_ptr<storage::LocalStore> shared_store) : store(std::move(shared_store)) {}

  const std::shared_ptr<storage::LocalStore> store;
  /// Orders the chat's writes and launches: had in the order asked, so that a launch or a write asked later
  /// never has it first, none waits behind one asked after it, and each still gives up the busy limit
  /// after its asking (its wait for the lock counts in its writes' limit).
  base::runtime::TicketLock turns;
  /// Guarded by `turns`: each live run's stored messages, its user message first, by its number.
  std::map<std::uint64_t, std::vector<std::string>> live{};
  std::uint64_t last_number = 0;
  bool deleted = false;
};

namespace {

using Ids = std::set<std::string, std::less<>>;

// The chat's messages without those of `left_out`.
std::vector<records::Message> without(std::vector<records::Message> messages, const Ids& left_out) {
  std::erase_if(messages, [&](const records::Message& message) { return left_out.contains(message.id); });
  return messages;
}

// The ids of the user messages right before the last, `user_id`, which no answer followed (their run
// ended first), then `user_id`: the new run sends them with its own and takes them over. `user_id`
// stays last, as the message the run's first one goes in after.
std::vector<std::string> unanswered_before(const std::vector<records::Message>& history,
                                           const std::string& user_id) {
  std::vector<std::string> ids;
  auto earlier = history.rbegin();
  if (earlier != history.rend() && earlier->id == user_id) ++earlier;
  for (; earlier != history.rend() && earlier->role == records::Role::User; ++earlier)
    ids.push_back(earlier->id);
  std::reverse(ids.begin(), ids.end());
  ids.push_back(user_id);
  return ids;
}

}  // namespace

SessionMessages::LiveRun::LiveRun(LiveRun&& other) noexcept
    : m_chat(std::move(other.m_chat)), m_chat_id(std::move(other.m_chat_id)), m_number(other.m_number) {}

SessionMessages::LiveRun& SessionMessages::LiveRun::operator=(LiveRun&& other) noexcept {
  if (this != &other) {
    end();
    m_chat = std::move(other.m_chat);
    m_chat_id = std::move(other.m_chat_id);
    m_number = other.m_number;
  }
  return *this;
}

std::expected<void, std::string> SessionMessages::LiveRun::store(const records::Message& message) {
  const std::string json = storage::message_json(message);
  return store(storage::MessageText{.id = message.id, .role = message.role, .json = json});
}

std::expected<void, std::string> SessionMessages::LiveRun::store(const storage::MessageText& message) {
  assert(m_chat && "a run stores nothing after its end");
  const storage::LocalStore::WritesAsked asked(*m_chat->store, m_chat->store->asked_now());
  const std::scoped_lock lock(m_chat->turns);
  if (m_chat->deleted) return std::unexpected(std::string(kChatDeleted));
  const auto run = m_chat->live.find(m_number);
  assert(run != m_chat->live.end() && "a live run is in its chat until its end");
  std::vector<std::string>& stored = run->second;
  if (auto inserted = m_chat->store->insert_messages_after(m_chat_id, stored.back(), std::span(&message, 1));
      !inserted)
    return std::unexpected(inserted.error().text());
  stored.emplace_back(message.id);
  return {};
}

void SessionMessages::LiveRun::end() {
  if (!m_chat) return;
  {
    const std::scoped_lock lock(m_chat->turns);
    m_chat->live.erase(m_number);
  }
  // Let go outside the chat's lock: the last holder takes the chats' lock to forget it.
  m_chat.reset();
}

bool SessionMessages::LiveRun::chat_deleted() const {
  if (!m_chat) return false;
  const std::scoped_lock lock(m_chat->turns);
  return m_chat->deleted;
}

std::shared_ptr<SessionMessages::Chat> SessionMessages::chat(std::string_view chat_id) {
  return m_chats.with_lock([&](auto& chats) -> std::shared_ptr<Chat> {
    auto found = chats.find(chat_id);
    if (found != chats.end()) {
      if (std::shared_ptr<Chat> held = found->second.lock()) return held;
    }
    // Forgotten with its last holder, unless another entry for the chat has been made since.
    std::shared_ptr<Chat> made(new Chat(m_store), [this, id = std::string(chat_id)](Chat* gone) {
      m_chats.with_lock([&](auto& left) {
        if (auto entry = left.find(id); entry != left.end() && entry->second.expired()) left.erase(entry);
      });
      delete gone;
    });
    chats.insert_or_assign(std::string(chat_id), made);
    return made;
  });
}

std::expected<SessionMessages::Launched, std::string> SessionMessages::begin_run(
    std::string_view chat_id, const records::Message& user, const std::function<std::string()>& new_id,
    LostToolResults& lost) {
  const storage::LocalStore::WritesAsked asked(*m_store, m_store->asked_now());
  std::shared_ptr<Chat> chat = this->chat(chat_id);
  std::unique_lock lock(chat->turns);
  if (chat->deleted) return std::unexpected(std::string(kChatDeleted));
  // Under the lock, so the user message is the last of the chat when its history is read: a run's
  // messages go in after its own previous one, and another launch waits.
  if (auto appended = m_store->append_message(chat_id, std::span(&user, 1)); !appended)
    return std::unexpected(appended.error().text());
  auto stored = m_store->load_messages(chat_id);
  if (!stored) return std::unexpected(stored.error().text());
  Ids live;
  for (const auto& [number, ids] : chat->live)
    live.insert(ids.begin(), ids.end());
  std::vector<records::Message> history = without(std::move(*stored), live);

  // A call stored without its result that no run is running would make every provider refuse the chat
  // from now on: it gets a result, stored in its place, so that the chat shows what the model is told:
  // what this process knows of the call when a run of it lost the result, else that the call may have
  // run. What is kept of the calls of a live run waits for that run's end.
  agent_core::KnownAnswers known = lost.of(chat_id);
  std::erase_if(known, [&](const auto& kept) { return live.contains(kept.first); });
  const std::vector<agent_core::CallsAnswer> answers =
      agent_core::answers_to_unanswered_calls(history, new_id, known);
  if (!answers.empty()) {
    for (const agent_core::CallsAnswer& answer : answers) {
      if (auto inserted =
              m_store->insert_messages_after(chat_id, answer.after_id, std::span(&answer.message, 1));
          !inserted)
        return std::unexpected(inserted.error().text());
    }
    lost.forget(chat_id, known);
    stored = m_store->load_messages(chat_id);
    if (!stored) return std::unexpected(stored.error().text());
    history = without(std::move(*stored), live);
  }
  const std::uint64_t number = ++chat->last_number;
  chat->live.emplace(number, unanswered_before(history, user.id));
  lock.unlock();
  return Launched{.history = agent_core::without_stray_results(std::move(history)),
                  .run = LiveRun(std::move(chat), std::string(chat_id), number)};
}

std::expected<void, storage::StorageError> SessionMessages::delete_chat(std::string_view chat_id) {
  const storage::LocalStore::WritesAsked asked(*m_store, m_store->asked_now());
  std::shared_ptr<Chat> chat = this->chat(chat_id);
  const std::scoped_lock lock(chat->turns);
  TRY(m_store->remove_session(chat_id));
  chat->deleted = true;
  return {};
}

std::size_t SessionMessages::live_runs_in(std::string_view chat_id) {
  std::shared_ptr<Chat> chat = this->chat(chat_id);
  const std::scoped_lock lock(chat->turns);
  return chat->live.size();
}

}  // namespace tolvar::app
