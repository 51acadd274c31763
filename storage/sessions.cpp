// Sessions and their messages.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "base/time/rfc3339.h"
#include "base/try.h"
#include "base/uuid/uuid.h"
#include "storage/local_store.h"
#include "storage/reply_json.h"
#include "storage/statements.h"
#include "storage/stored_json.h"
#include "storage/transaction.h"

namespace tolvar::storage {
namespace {

using base::time::UtcInstant;

/// A session time that is not a time reads as the Unix epoch rather than failing the list.
UtcInstant session_time(std::string_view text) {
  return base::time::parse_rfc3339_strict(text).value_or(UtcInstant{});
}

/// Writes `messages` with `insert_sql` (one of the message inserts) under the sequence numbers after
/// `seq`, all stamped `time`, and sets the session's update time to it; inside the caller's unit.
std::expected<void, StorageError> write_messages(Connection& connection, std::string_view insert_sql,
                                                 std::string_view session_id, std::int64_t seq,
                                                 std::span<const MessageText> messages,
                                                 const std::string& time) {
  auto insert = TRY(Statement::prepare(connection, insert_sql));
  for (const MessageText& message : messages) {
    ++seq;
    TRY(insert.bind_all(message.id, session_id, seq, enum_text(message.role), message.json, time));
    TRY(insert.run());
    insert.reset();
  }
  auto touch = TRY(Statement::prepare(connection, sql::kTouchSession));
  TRY(touch.bind_all(session_id, time));
  return touch.run();
}

/// The stored texts of `messages`, and their views; the views point into `texts`.
std::vector<MessageText> texts_of(std::span<const records::Message> messages,
                                  std::vector<std::string>& texts) {
  texts.reserve(messages.size());
  std::vector<MessageText> views;
  views.reserve(messages.size());
  for (const records::Message& message : messages) {
    texts.push_back(message_json(message));
    views.push_back(MessageText{.id = message.id, .role = message.role, .json = texts.back()});
  }
  return views;
}

}  // namespace

std::expected<records::SessionSummary, StorageError> LocalStore::insert_session(std::string_view title) {
  UtcInstant created = now();
  std::string id = base::uuid::Uuid{m_uuids->next()}.hyphenated();

  const auto turn = TRY(write_turn());
  std::string time = base::time::to_rfc3339_utc(created);
  auto insert = TRY(Statement::prepare(m_connection, sql::kInsertSession));
  TRY(insert.bind_all(id, title, time));
  TRY(insert.run());
  return records::SessionSummary{
      .id = id, .title = std::string(title), .created_at = created, .updated_at = created};
}

std::expected<std::vector<records::SessionSummary>, StorageError> LocalStore::query_sessions() {
  // Each session with the text of its update time, the sort key: most recent first is the texts'
  // descending byte order, as SQLite's ORDER BY would give it.
  std::vector<std::pair<std::string, records::SessionSummary>> rows;
  {
    auto reader = TRY(m_readers.lease());
    auto select = TRY(Statement::prepare(reader.connection(), sql::kQuerySessions));
    while (true) {
      bool has_row = TRY(select.step());
      if (!has_row) break;
      records::SessionSummary session;
      session.id = TRY(select.text(0));
      session.title = TRY(select.text(1));
      const std::string_view created = TRY(select.text_view(2));
      std::string updated = TRY(select.text(3));
      session.created_at = session_time(created);
      session.updated_at = session_time(updated);
      rows.emplace_back(std::move(updated), std::move(session));
    }
  }
  std::ranges::sort(rows, std::greater<>(), [](const auto& row) -> const std::string& { return row.first; });
  std::vector<records::SessionSummary> sessions;
  sessions.reserve(rows.size());
  for (auto& row : rows)
    sessions.push_back(std::move(row.second));
  return sessions;
}

std::expected<void, StorageError> LocalStore::remove_session(std::string_view session_id) {
  const auto turn = TRY(write_turn());
  auto remove = TRY(Statement::prepare(m_connection, sql::kRemoveSession));
  TRY(remove.bind_all(session_id));
  return remove.run();
}

std::expected<std::vector<records::Message>, StorageError> LocalStore::load_messages(
    std::string_view session_id) {
  auto reader = TRY(m_readers.lease());
  auto select = TRY(Statement::prepare(reader.connection(), sql::kLoadMessages));
  TRY(select.bind_all(session_id));
  std::vector<records::Message> messages;
  while (true) {
    bool has_row = TRY(select.step());
    if (!has_row) break;
    std::string text = TRY(select.text(0));
    auto message = read_message(text);
    if (!message) return std::unexpected(StorageError::json(message.error().text()));
    messages.push_back(std::move(*message));
  }
  return messages;
}

std::expected<void, StorageError> LocalStore::load_messages_json(std::string_view session_id,
                                                                 const JsonPieceSink& sink) {
  auto reader = TRY(m_readers.lease());
  return write_message_array(reader.connection(), sql::kLoadMessages, sink, session_id);
}

std::expected<std::string, StorageError> LocalStore::load_messages_json(std::string_view session_id) {
  std::string array;
  TRY(load_messages_json(session_id, [&](std::string piece) {
    array.append(piece);
    return true;
  }));
  return array;
}

std::expected<void, StorageError> LocalStore::append_message(std::string_view session_id,
                                                             std::span<const records::Message> messages) {
  const auto turn = TRY(write_turn());
  // IMMEDIATE, not DEFERRED: the unit reads the largest sequence number before it writes, and SQLite
  // cannot wait for a write lock once a transaction holds a read snapshot. Taking the write lock first
  // lets the busy timeout ride out another process's write instead of failing at once.
  return run_transaction(m_connection, "BEGIN IMMEDIATE", [&]() -> std::expected<void, StorageError> {
    auto last = TRY(Statement::prepare(m_connection, sql::kLastSequence));
    TRY(last.bind_all(session_id));
    bool has_row = TRY(last.step());
    if (!has_row) return std::unexpected(StorageError::sql(std::string(kQueryReturnedNoRows)));
    std::int64_t base_seq = TRY(last.integer(0));

    std::vector<std::string> texts;
    return write_messages(m_connection, sql::kUpsertMessage, session_id, base_seq, texts_of(messages, texts),
                          base::time::to_rfc3339_utc(now()));
  });
}

std::expected<void, StorageError> LocalStore::insert_messages_after(
    std::string_view session_id, std::string_view after_id, std::span<const records::Message> messages) {
  std::vector<std::string> texts;
  return insert_messages_after(session_id, after_id, texts_of(messages, texts));
}

std::expected<void, StorageError> LocalStore::insert_messages_after(std::string_view session_id,
                                                                    std::string_view after_id,
                                                                    std::span<const MessageText> messages) {
  const auto turn = TRY(write_turn());
  // IMMEDIATE for the same reason as append_message: the place is read before anything is written.
  return run_transaction(m_connection, "BEGIN IMMEDIATE", [&]() -> std::expected<void, StorageError> {
    auto place = TRY(Statement::prepare(m_connection, sql::kMessageSequence));
    TRY(place.bind_all(after_id, session_id));
    bool has_row = TRY(place.step());
    if (!has_row) return std::unexpected(StorageError::sql(std::string(kQueryReturnedNoRows)));
    const std::int64_t after_seq = TRY(place.integer(0));

    auto shift = TRY(Statement::prepare(m_connection, sql::kShiftSequences));
    TRY(shift.bind_all(session_id, after_seq, static_cast<std::int64_t>(messages.size())));
    TRY(shift.run());

    return write_messages(m_connection, sql::kInsertMessage, session_id, after_seq, messages,
                          base::time::to_rfc3339_utc(now()));
  });
}

}  // namespace tolvar::storage
