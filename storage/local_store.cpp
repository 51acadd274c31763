#include "storage/local_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <sqlite3.h>

#include <fmt/format.h>

#include "base/text/utf8.h"
#include "base/try.h"
#include "storage/data_folder.h"
#include "storage/schema.h"
#include "storage/statements.h"
#include "storage/transaction.h"

namespace tolvar::storage {
namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// The waits for another connection's lock are BusyWait's, not SQLite's busy timeout: at the program's
// end they share one deadline. SQLite starts the write-ahead log over from its beginning once all of it
// is in the database and no reader needs it, and keeps the file's size; the size limit has the first
// write after that shorten the file to the readers' bound (a long answer or a slow reader grew it).
std::string connection_pragmas() {
  return fmt::format("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA journal_size_limit = {};",
                     ReadConnections::kLogBound);
}

std::expected<std::string, StorageError> path_text(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos)
    return std::unexpected(StorageError::sql("invalid database path: it contains a NUL byte"));
  if (!base::text::is_valid_utf8(text))
    return std::unexpected(StorageError::sql("invalid database path: it is not valid UTF-8"));
  return text;
}

/// The history is private: a database file the store creates gets mode 0600, and SQLite gives its
/// write-ahead and shared-memory files the database file's mode. A file that exists is left alone; a
/// failure here shows up when SQLite opens the path.
void create_private_file(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

std::expected<std::int64_t, StorageError> read_schema_version(Connection& connection) {
  auto statement = TRY(Statement::prepare(connection, sql::kReadSchemaVersion));
  bool has_row = TRY(statement.step());
  if (!has_row) return std::unexpected(StorageError::sql(std::string(kQueryReturnedNoRows)));
  return statement.integer(0);
}

/// The file the readers open: the writer's own. Empty for a database that is no file.
std::string database_file(const Connection& connection) {
  const char* file = sqlite3_db_filename(connection.handle(), "main");
  return file == nullptr ? std::string() : std::string(file);
}

}  // namespace

LocalStore::LocalStore(Connection connection, Services services)
    : m_clock(services.clock ? services.clock : &base::runtime::system_utc_clock()),
      m_uuids(services.uuids ? services.uuids : &base::runtime::random_uuid_source()),
      m_busy(services.monotonic ? *services.monotonic : base::runtime::steady_monotonic_clock(),
             kBusyTimeout),
      m_lock(m_busy),
      m_connection(std::move(connection)),
      m_readers(database_file(m_connection), m_connection, m_lock) {
  m_busy.install(m_connection);
}

std::expected<std::unique_lock<WriteTurns>, StorageError> LocalStore::write_turn() {
  if (!m_lock.lock_unless_given_up()) return std::unexpected(StorageError::sql(sqlite3_errstr(SQLITE_BUSY)));
  return std::unique_lock(m_lock, std::adopt_lock);
}

std::expected<void, StorageError> LocalStore::migrate() {
  std::int64_t version = TRY(read_schema_version(m_connection));
  for (std::size_t i = 0; i < kMigrations.size(); ++i) {
    if (static_cast<std::int64_t>(i) < version) continue;
    TRY(run_transaction(m_connection, "BEGIN DEFERRED", [&]() -> std::expected<void, StorageError> {
      TRY(m_connection.execute_batch(kMigrations[i].data()));
      // The version is the program's own number, not outside input.
      TRY(m_connection.execute_batch(fmt::format("PRAGMA user_version = {}", i + 1).c_str()));
      return {};
    }));
  }
  return {};
}

std::expected<std::shared_ptr<LocalStore>, StorageError> open_store(const std::filesystem::path& path,
                                                                    LocalStore::Services services) {
  std::string text = TRY(path_text(path));
  if (path.has_parent_path()) (void)create_private_folders(path.parent_path());
  create_private_file(text);
  auto connection = TRY(Connection::open(text, kOpenFlags));
  TRY(connection.execute_batch(connection_pragmas().c_str()));
  auto store = std::make_shared<LocalStore>(std::move(connection), services);
  {
    std::lock_guard lock(store->m_lock);
    TRY(store->migrate());
  }
  return store;
}

}  // namespace tolvar::storage
