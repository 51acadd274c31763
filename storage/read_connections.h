#pragma once
// The store's connections for reading, apart from its one writer. The database is in WAL mode, where a
// reader goes on while a writer holds the write lock or waits for it: a read on one of these (the list
// of chats, a chat's history) never waits behind a write, neither behind the runs' messages nor behind
// a write that waits out another process's lock on the file.
//
// A read leases a connection for as long as it reads (a chat's history sent to a page that reads slowly
// keeps its lease, and its read transaction, until the page has it all). A lease takes an idle
// connection or opens a new one, and goes back among the idle ones at its end, of which a few are kept.
//
//   auto reader = TRY(readers.lease());
//   auto select = TRY(Statement::prepare(reader.connection(), sql::kQuerySessions));
//
// A reader that keeps its read transaction open keeps the write-ahead log from being copied into the
// database past the moment it began, and the log grows with every write meanwhile: four pages reading
// long chats slowly beside four runs took it from 4 to 48 MB, and SQLite reuses the file rather than
// shortening it, so it stayed that size. So the last lease to go back, when it finds the log over
// kLogBound, copies the log into the database and empties it (on its own connection, without waiting
// for any lock: when the writer or another process holds the write lock then, the next read to end
// does it, or the store's writer at its writes after, through its journal_size_limit of the same
// bound).
//
// Thread-safe. The mutex here is held only while a lease is taken or given back, never while anything
// is read, and never within a turn of the store's writer.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/sqlite_connection.h"
#include "storage/storage_error.h"
#include "storage/write_turns.h"

namespace tolvar::storage {

class ReadConnections {
 public:
  /// How many idle connections are kept for the next reads.
  static constexpr std::size_t kKeptIdle = 4;
  /// The size the write-ahead log goes back to once no read holds it: about the 1,000 pages after which
  /// SQLite copies the log into the database on its own, so that a log that only holds what the writes
  /// since the last copy wrote is left alone.
  static constexpr std::int64_t kLogBound = std::int64_t{4} << 20;

  /// Reads the database file `path` (UTF-8). An empty path names a database that no other connection
  /// can open (an in-memory one): a lease is then `writer` itself, in a turn of `writer_lock`.
  ReadConnections(std::string path, Connection& writer, WriteTurns& writer_lock)
      : m_path(std::move(path)), m_writer(writer), m_writer_lock(writer_lock) {}
  ReadConnections(const ReadConnections&) = delete;
  ReadConnections& operator=(const ReadConnections&) = delete;

  /// One connection, the holder's alone until the lease goes; move-only.
  class Lease {
   public:
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    [[nodiscard]] Connection& connection() { return m_owned ? *m_owned : *m_writer; }

   private:
    friend class ReadConnections;
    Lease(ReadConnections& owner, std::unique_ptr<Connection> owned)
        : m_owner(&owner), m_owned(std::move(owned)) {}
    Lease(Connection& writer, WriteTurns& lock) : m_writer(&writer), m_writer_lock(lock) {}

    ReadConnections* m_owner = nullptr;
    std::unique_ptr<Connection> m_owned;
    Connection* m_writer = nullptr;
    std::unique_lock<WriteTurns> m_writer_lock;
  };

  /// A connection for reading: an idle one, else a new one (which may fail to open, with SQLite's text).
  [[nodiscard]] std::expected<Lease, StorageError> lease();

  /// How many connections are idle now; for tests.
  [[nodiscard]] std::size_t idle() const;

 private:
  void give_back(std::unique_ptr<Connection> connection);

  const std::string m_path;
  Connection& m_writer;
  WriteTurns& m_writer_lock;
  mutable std::mutex m_mutex;
  std::vector<std::unique_ptr<Connection>> m_idle;
  /// Leases out now.
  std::size_t m_leased = 0;
};

}  // namespace tolvar::storage
