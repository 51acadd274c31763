#include "storage/read_connections.h"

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
constexpr const char* kReaderPragmas = "PRAGMA query_only = ON; PRAGMA busy_timeout = 5000;";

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
      return Lease(*this, std::move(connection));
    }
  }
  auto opened = TRY(Connection::open(m_path, kReaderOpenFlags));
  TRY(opened.execute_batch(kReaderPragmas));
  return Lease(*this, std::make_unique<Connection>(std::move(opened)));
}

void ReadConnections::give_back(std::unique_ptr<Connection> connection) {
  // A read that failed half-way may have left its transaction open; the next one starts afresh.
  if (connection->in_transaction()) (void)connection->execute("ROLLBACK");
  const std::scoped_lock lock(m_mutex);
  if (m_idle.size() < kKeptIdle) m_idle.push_back(std::move(connection));
}

std::size_t ReadConnections::idle() const {
  const std::scoped_lock lock(m_mutex);
  return m_idle.size();
}

}  // namespace tolvar::storage
