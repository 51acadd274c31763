#pragma once
// LocalStore: the application's one handle on its SQLite database — one connection that writes, used by
// one write at a time in turns, and connections of their own for the reads that serve the pages.
//
// The shell opens it once at start-up (open_store) and shares it for the life of the process: the
// commands call it directly, and every run sees it as its UsageStore and its ToolCallRecorder.
//
// Writes (and the reads that belong to a write, or keep running totals) take a turn of the store's
// writer (WriteTurns, in the order they ask) for all of their database work and take no other lock
// meanwhile, so the turn is always the innermost lock; callers may hold locks of their own. They block
// their thread while they wait for their turn and for SQLite: when another process holds a lock on the
// file, up to the busy limit from the moment they were asked (BusyWait), whatever they waited behind,
// and at the program's end no longer than the one deadline end_busy_waits sets. That moment is when they
// ask for their turn, or, for a caller that waits for a lock of its own first or writes in several
// turns, the earlier moment of its WritesAsked.
//
// The list of chats, a chat's history and the daily costs are read on connections of their own
// (ReadConnections) without a turn of the writer: in WAL mode a reader goes on while a writer holds or
// waits for the write lock, so none of them ever waits behind a write. The readers' own mutex is taken
// only to lease and give back a connection, never within a turn of the writer.
//
//   auto store = TRY(open_store(data_folder / kDatabaseFileName));
//   auto session = TRY(store->insert_session("New chat"));
//   TRY(store->append_message(session.id, std::span(&message, 1)));

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/runtime/clock.h"
#include "base/runtime/uuid_source.h"
#include "base/time/instant.h"
#include "records/app_settings.h"
#include "records/message.h"
#include "records/model_caps.h"
#include "records/openrouter_cache.h"
#include "records/session_summary.h"
#include "records/usage_summary.h"
#include "storage/busy_wait.h"
#include "storage/message_array.h"
#include "storage/picture_data.h"
#include "storage/read_connections.h"
#include "storage/sqlite_connection.h"
#include "storage/storage_error.h"
#include "storage/tool_call_record.h"
#include "storage/usage_store.h"
#include "storage/write_turns.h"

namespace tolvar::storage {

/// The name of the database file in the application's data folder.
inline constexpr std::string_view kDatabaseFileName = "tolvar-agent.db";
/// How long a write waits for another process's lock on the database file before it fails, counted
/// from the moment it asks for the writer (its turn included).
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

/// A message as the store keeps it: its id and role, which have columns of their own, and its stored
/// text (message_json's form), which the caller has written already.
struct MessageText {
  std::string_view id;
  records::Role role = records::Role::User;
  std::string_view json;
};

/// About the most a page of a session's history holds (load_message_page_json): however long the messages,
/// one page holds the browser's main thread briefly. Chromium takes it 50 to 100 ms per MiB to receive a
/// reply on a busy machine, on top of parsing and checking it.
inline constexpr std::size_t kMessagePageBytes = std::size_t{1} << 20;
/// The most of the stored texts a page reads, whatever it holds: a page without its pictures' data
/// (PictureData::LeftOut) holds little of a chat of screenshots, and would read many megabytes of them
/// for it.
inline constexpr std::size_t kMessagePageReadBytes = std::size_t{16} << 20;

/// How a settings value is written and read back; the settings records bring their own readers, which
/// give missing members of an older stored value their defaults.
template <typename T>
struct SettingCodec {
  static std::string write(const T& value) { return base::json::to_json(value); }
  static std::expected<T, base::json::Error> read(std::string_view text) {
    return base::json::from_stored<T>(text);
  }
};
template <>
struct SettingCodec<records::AppSettings> {
  static std::string write(const records::AppSettings& value) { return records::write_app_settings(value); }
  static std::expected<records::AppSettings, base::json::Error> read(std::string_view text) {
    return records::parse_app_settings(text);
  }
};
template <>
struct SettingCodec<records::LearnedCapsMap> {
  static std::string write(const records::LearnedCapsMap& value) {
    return records::write_learned_caps(value);
  }
  static std::expected<records::LearnedCapsMap, base::json::Error> read(std::string_view text) {
    return records::parse_learned_caps(text);
  }
};

class LocalStore final : public UsageStore, public ToolCallRecorder {
 public:
  /// Where the store takes the time and new ids from; tests hand in manual ones.
  struct Services {
    base::runtime::UtcClock* clock = nullptr;    // default: the system clock
    base::runtime::UuidSource* uuids = nullptr;  // default: random version 4 UUIDs
    /// What the waits for another connection's lock are measured on; default: the steady clock.
    base::runtime::MonotonicClock* monotonic = nullptr;
  };

  LocalStore(Connection connection, Services services);
  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  // --- Sessions and messages -----------------------------------------------------------------------

  /// Creates a session with a new id, both times now; the title is stored as given.
  [[nodiscard]] std::expected<records::SessionSummary, StorageError> insert_session(std::string_view title);
  /// Every session, most recently updated first. A time column whose text is not a time reads as
  /// 1970-01-01T00:00:00Z. On a reader of its own: never waits behind a write.
  [[nodiscard]] std::expected<std::vector<records::SessionSummary>, StorageError> query_sessions();
  /// Deletes the session and its messages; its tool calls, usage and audit rows stay. An unknown id
  /// succeeds.
  [[nodiscard]] std::expected<void, StorageError> remove_session(std::string_view session_id);
  /// The session's messages in sequence order; one message that does not read back fails the whole
  /// load with a Json error. On a reader of its own.
  [[nodiscard]] std::expected<std::vector<records::Message>, StorageError> load_messages(
      std::string_view session_id);
  /// The session's messages in sequence order as one JSON array text, the text to_json gives for what
  /// load_messages gives: each stored text that already is that form is copied as it is, any other is
  /// read and written again, and one that does not read back fails the whole load as in load_messages.
  [[nodiscard]] std::expected<std::string, StorageError> load_messages_json(std::string_view session_id);
  /// The same text handed to `sink` in pieces (write_message_array, on a reader of its own): a message
  /// that does not read back fails the load before `sink` has had anything, wherever it stands; a long
  /// chat's history is never held whole. When `sink` answers false the rest is not made. On another
  /// failure `sink` has had the pieces before it, and the caller must not take them for the whole text.
  [[nodiscard]] std::expected<void, StorageError> load_messages_json(std::string_view session_id,
                                                                     const JsonPieceSink& sink);
  /// One page of the session's history as a JSON array text in the form load_messages_json gives, in
  /// sequence order: the messages right before the session's message `before_id` (before its end when
  /// none is given), at most `limit` of them and no more than make kMessagePageBytes, or read
  /// kMessagePageReadBytes of stored texts (one message at least, whatever its size); with their
  /// pictures' data or without (leave_out_picture_data). An unknown session or `before_id` gives "[]".
  /// Defined in message_page.cpp.
  [[nodiscard]] std::expected<std::string, StorageError> load_message_page_json(
      std::string_view session_id, std::optional<std::string_view> before_id, std::size_t limit,
      PictureData pictures = PictureData::Included);
  /// The page after the session's message `after_id`, in the same form and bounds: the messages right
  /// after it, oldest first. An unknown session or `after_id` gives "[]". Defined in message_page.cpp.
  [[nodiscard]] std::expected<std::string, StorageError> load_messages_after_json(
      std::string_view session_id, std::string_view after_id, std::size_t limit,
      PictureData pictures = PictureData::Included);
  /// Appends the messages after the session's largest sequence number and sets its `updated_at`, all
  /// or nothing. A message whose id is already stored only gets its JSON replaced (in whichever session
  /// holds it) and keeps its place. Fails with "FOREIGN KEY constraint failed" for an unknown session.
  [[nodiscard]] std::expected<void, StorageError> append_message(std::string_view session_id,
                                                                 std::span<const records::Message> messages);
  /// Stores the messages, in order, right after the session's message `after_id` (the messages after it
  /// move back) and sets the session's `updated_at`, all or nothing. Fails with "Query returned no rows"
  /// when the session has no message `after_id`, and with SQLite's text for an id that is stored already.
  [[nodiscard]] std::expected<void, StorageError> insert_messages_after(
      std::string_view session_id, std::string_view after_id, std::span<const records::Message> messages);
  /// The same for messages whose stored text is written already: a long answer's text, written once
  /// for the pages, is stored as it is rather than written again.
  [[nodiscard]] std::expected<void, StorageError> insert_messages_after(
      std::string_view session_id, std::string_view after_id, std::span<const MessageText> messages);

  // --- Tool calls and audit log --------------------------------------------------------------------

  /// Stores one tool-call row and answers the id it was stored under: the call id, or, when a row with
  /// that id exists already (a provider reused a call id), "{call id}#{n}" with n one past the largest
  /// n stored (1 for the first reuse), so that no earlier row is ever replaced.
  [[nodiscard]] std::expected<std::string, StorageError> record_tool_call(const ToolCallRecord& record);
  /// Appends one audit row; the detail is stored as compact JSON with its keys sorted.
  [[nodiscard]] std::expected<void, StorageError> audit(std::optional<std::string_view> run_id,
                                                        std::string_view kind,
                                                        std::optional<std::string_view> tool,
                                                        const base::json::Value& detail);
  /// audit, but when another connection holds the database's write lock nothing is written and the
  /// answer is false at once, without waiting for the lock: for a writer that waits for it outside a
  /// turn of the store's writer (the emergency stop's rows), so that no other write waits behind it
  /// meanwhile.
  [[nodiscard]] std::expected<bool, StorageError> audit_unless_locked(std::optional<std::string_view> run_id,
                                                                      std::string_view kind,
                                                                      std::optional<std::string_view> tool,
                                                                      const base::json::Value& detail);
  /// The tool-call row and its "tool_call" audit row; a failure of either is logged, never returned.
  void record_tool_activity(const ToolCallRecord& record);
  void record(const ToolCallRecord& record) override { record_tool_activity(record); }

  // --- Usage events --------------------------------------------------------------------------------

  [[nodiscard]] std::expected<void, std::string> insert_usage_event(const UsageEvent& event) override;
  /// A session's totals and those since an instant (each for every provider or one) come from the
  /// running totals the store keeps (usage_windows.h), the same figures as summing the rows; the
  /// others are summed each time.
  [[nodiscard]] std::expected<records::UsageTotals, std::string> query_usage_totals(
      const UsageFilter& filter) override;
  [[nodiscard]] std::expected<std::vector<std::uint64_t>, std::string> recent_output_tokens(
      std::uint64_t limit) override;
  [[nodiscard]] std::expected<bool, std::string> update_usage_event(
      std::string_view id, const records::NormalizedUsage& usage) override;
  /// Cost and number of calls per UTC day for the rows at or after `since`, oldest day first; days
  /// without rows are left out. On a reader of its own.
  [[nodiscard]] std::expected<std::vector<records::DailyCost>, StorageError> query_daily_costs(
      base::time::UtcInstant since);

  // --- Settings and the price catalog --------------------------------------------------------------

  /// The value stored under `key`, or nullopt when there is none. The text is decoded after the turn of
  /// the writer is given back.
  template <typename T>
  [[nodiscard]] std::expected<std::optional<T>, StorageError> load_setting(std::string_view key) {
    auto text = load_setting_text(key);
    if (!text) return std::unexpected(std::move(text).error());
    if (!*text) return std::optional<T>();
    auto value = SettingCodec<T>::read(**text);
    if (!value) return std::unexpected(StorageError::json(value.error().text()));
    return std::optional<T>(std::move(*value));
  }
  /// Stores `value` under `key`, replacing an earlier value.
  template <typename T>
  [[nodiscard]] std::expected<void, StorageError> save_setting(std::string_view key, const T& value) {
    return save_setting_text(key, [&] { return SettingCodec<T>::write(value); });
  }
  /// The cached OpenRouter catalog, or nullopt when none was saved.
  [[nodiscard]] std::expected<std::optional<records::OpenRouterCache>, StorageError> load_price_catalog();
  [[nodiscard]] std::expected<void, StorageError> save_price_catalog(const records::OpenRouterCache& cache);

  // --- The program's end ---------------------------------------------------------------------------

  /// From now on no write waits for another connection's lock past `within` from now: at the program's
  /// end, the writes still to come (stopped runs' last messages, the emergency stop's rows) wait that
  /// long in all, however many they are, and then fail at once with "database is locked". An earlier end
  /// stays. Any thread.
  void end_busy_waits(std::chrono::milliseconds within) { m_busy.end_within(within); }
  /// The end set by end_busy_waits, on the clock of Services::monotonic; none before. Any thread.
  [[nodiscard]] std::optional<base::runtime::MonoTime> busy_waits_end() const { return m_busy.end(); }
  /// Whether the end set by end_busy_waits has come. Any thread.
  [[nodiscard]] bool busy_waits_ended() const { return m_busy.ended(); }
  /// How many writes wait for their turns behind the one that writes now; for tests.
  [[nodiscard]] std::size_t writes_waiting() const { return m_lock.waiting(); }

  // --- When a write was asked --------------------------------------------------------------------

  /// The moment a write asked now was asked, on the clock of Services::monotonic. Any thread.
  [[nodiscard]] base::runtime::MonoTime asked_now() const { return m_busy.now(); }
  /// While it lives, the writes the calling thread makes on `store` count as asked at `asked` (from
  /// asked_now()), or at the earlier moment of one around it: a caller that waits for a lock of its own
  /// before it writes (a chat's), or that writes in several turns, has each write give up the busy limit
  /// after it was asked, whatever it waited behind first. Lives on the thread that made it.
  class WritesAsked {
   public:
    WritesAsked(const LocalStore& store, base::runtime::MonoTime asked) : m_scope(store.m_lock, asked) {}

   private:
    WriteTurns::AskedAt m_scope;
  };

 private:
  friend std::expected<std::shared_ptr<LocalStore>, StorageError> open_store(const std::filesystem::path&,
                                                                             Services);

  [[nodiscard]] std::expected<void, StorageError> migrate();
  /// A turn of the writer for a write (WriteTurns::lock_unless_given_up): fails with SQLite's "database
  /// is locked" when its busy limit passes while it waits behind a write that waits out another
  /// process's lock.
  [[nodiscard]] std::expected<std::unique_lock<WriteTurns>, StorageError> write_turn();
  [[nodiscard]] std::expected<std::optional<std::string>, StorageError> load_setting_text(
      std::string_view key);
  [[nodiscard]] std::expected<void, StorageError> save_setting_text(
      std::string_view key, const std::function<std::string()>& encode);
  /// The insert of audit; the caller holds m_lock. When it fails, `locked` (if given) tells whether
  /// another connection held the lock.
  [[nodiscard]] std::expected<void, StorageError> insert_audit_row(std::optional<std::string_view> run_id,
                                                                   std::string_view kind,
                                                                   std::optional<std::string_view> tool,
                                                                   const base::json::Value& detail,
                                                                   bool* locked = nullptr);
  base::time::UtcInstant now() const { return m_clock->now(); }

  base::runtime::UtcClock* m_clock;
  base::runtime::UuidSource* m_uuids;
  /// How m_connection waits for another connection's lock; outlives it.
  BusyWait m_busy;
  /// Guards every use of m_connection: one write's turn at a time.
  WriteTurns m_lock;
  Connection m_connection;
  ReadConnections m_readers;
};

/// Opens (creating when missing) the database file at `path` and brings its schema to the current
/// version. Missing parent folders are created (mode 0700; a failure there shows as SQLite's "unable to
/// open database file"), a new database file is created with mode 0600, foreign keys and WAL are set on
/// the connection, and its waits for another connection's lock go through BusyWait (5 s from each
/// write's asking).
[[nodiscard]] std::expected<std::shared_ptr<LocalStore>, StorageError> open_store(
    const std::filesystem::path& path, LocalStore::Services services = {});

}  // namespace tolvar::storage
