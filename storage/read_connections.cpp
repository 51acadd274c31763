#include "storage/read_connections.h"

#include <sys/stat.h>

#include <sqlite3.h>

#include <utility>

#include "base/try.h"

namespace tolvar::storage {

namespace {

constexpr int kReaderOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
// A reader writes nothing, and the file is in WAL mode already (the writer set it, and it stays so). A
// reader meets a lock only in the rare moments another connection rebuilds the WAL's index; it waits
// for that through SQLite's own busy timeout, up to five seconds, and not through the writer's BusyWait:
// the one deadline that bounds the writer's waits at the program's end does not shorten it.
constexpr const char* kReaderPragmas = "PRAGMA query_only = ON;";
constexpr int kReaderBusyTimeoutMs = 5000;

/// The size of the database's write-ahead log file; 0 when there is none.
std::int64_t log_size(Connection& connection) {
  const char* log = sqlite3_filename_wal(sqlite3_db_filename(connection.handle(), "main"));
  struct stat info {};
  if (log == nullptr || ::stat(log, &info) != 0) return 0;
  return info.st_size;
}

/// With no read of ours holding the write-ahead log: when it is over `bound`, copies it into the
/// database and empties it, on `connection`, without waiting for any lock.
void bound_log(Connection& connection, std::int64_t bound) {
  // A stat per last lease, next to the read it ends; the copy only when the log outgrew the bound.
  if (log_size(connection) <= bound) return;
  sqlite3* db = connection.handle();
  // No waiting: this runs on the thread of a page's read, and a lock held by the writer or by another
  // process only means that the log is shortened later. The copy first, which keeps no writer out (it
  // is the copy SQLite's writer would otherwise make after its next commit); then the emptying, which
  // holds the write lock only to copy what was written in between.
  sqlite3_busy_timeout(db, 0);
  (void)sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  (void)sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db, kReaderBusyTimeoutMs);
}

}  // namespace

ReadConnections::Lease::~Lease() {
  if (m_owner != nullptr && m_owned) m_owner->give_back(std::move(m_owned));
}

std::expected<ReadConnections::Lease, StorageError> ReadConnections::lease() {
  if (m_path.empty()) return Lease(m_writer, m_writer_lock);
  {
    const std::scoped_lock lock(m_mutex);
    if (!m_idle.empty()) {
      std::unique_ptr<Connection> connection = std::move(m_idle.back());
      m_idle.pop_back();
      ++m_leased;
      return Lease(*this, std::move(connection));
    }
  }
  auto opened = TRY(Connection::open(m_path, kReaderOpenFlags));
  TRY(opened.execute_batch(kReaderPragmas));
  sqlite3_busy_timeout(opened.handle(), kReaderBusyTimeoutMs);
  const std::scoped_lock lock(m_mutex);
  ++m_leased;
  return Lease(*this, std::make_unique<Connection>(std::move(opened)));
}

void ReadConnections::give_back(std::unique_ptr<Connection> connection) {
  // A read that failed half-way may have left its transaction open; the next one starts afresh.
  if (connection->in_transaction()) (void)connection->execute("ROLLBACK");
  bool last = false;
  {
    const std::scoped_lock lock(m_mutex);
    last = --m_leased == 0;
  }
  if (last) bound_log(*connection, kLogBound);
  const std::scoped_lock lock(m_mutex);
  if (m_idle.size() < kKeptIdle) m_idle.push_back(std::move(connection));
}

std::size_t ReadConnections::idle() const {
  const std::scoped_lock lock(m_mutex);
  return m_idle.size();
}

}  // namespace tolvar::storage
