#pragma once
// The store's thin layer over SQLite's C API: an owned connection, prepared statements with positional
// parameters, and column reads that insist on the type the schema gives the column. Every failure is a
// StorageError of kind Sql carrying SQLite's own message where SQLite reported it.
//
// A connection keeps the statements it prepared and lends them out again: the store runs the same few
// texts on every step of every run, and compiling them anew each time was a large share of its work.
//
// Not thread-safe: the store serialises every use of a connection with its one mutex.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "storage/storage_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tolvar::storage {

namespace detail {
class StatementCache;
struct CachedStatement;
}  // namespace detail

class Connection {
 public:
  /// Opens the database file `path` (UTF-8, no NUL) with sqlite3_open_v2 `flags`.
  [[nodiscard]] static std::expected<Connection, StorageError> open(const std::string& path, int flags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const { return m_db; }

  /// Runs one or more SQL statements given as text, ignoring their rows. Only for fixed SQL of the
  /// program, never for text that holds outside input. Compiles the text every time: for the schema's
  /// batches, not for statements that run often (execute).
  [[nodiscard]] std::expected<void, StorageError> execute_batch(const char* sql);
  /// Runs one statement without parameters, ignoring its rows, through the statement cache
  /// ("BEGIN IMMEDIATE", "COMMIT").
  [[nodiscard]] std::expected<void, StorageError> execute(std::string_view sql);
  /// Whether the connection is inside an explicit transaction.
  bool in_transaction() const;
  /// Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  /// The connection's current error as a StorageError.
  StorageError last_error() const;
  /// Whether the latest failure was SQLite's "database is locked": another connection held the lock.
  bool last_error_busy() const;
  /// What a statement that meets another connection's lock does: SQLite calls `handler` with `context`
  /// and the number of tries so far; nonzero tries again, 0 fails with "database is locked".
  void set_busy_handler(int (*handler)(void* context, int tries), void* context);

 private:
  friend class Statement;
  explicit Connection(sqlite3* db);
  void close();

  sqlite3* m_db = nullptr;
  // Behind a pointer so that its entries stay put when the connection moves.
  std::unique_ptr<detail::StatementCache> m_statements;
};

/// One prepared statement. Texts are bound without a copy: a bound text must outlive the statement's
/// execution (binding a temporary std::string does not compile).
class Statement {
 public:
  /// The connection's compiled statement for `sql` when it has one that is not in use, else a newly
  /// compiled one, which the connection keeps for the next time (up to a bound on the texts it keeps).
  /// When the Statement goes, a kept statement is reset and its parameters cleared.
  [[nodiscard]] static std::expected<Statement, StorageError> prepare(Connection& connection,
                                                                      std::string_view sql);

  Statement(Statement&& other) noexcept : m_db(other.m_db), m_stmt(other.m_stmt), m_lent(other.m_lent) {
    other.m_stmt = nullptr;
    other.m_lent = nullptr;
  }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2, ...).
  [[nodiscard]] std::expected<void, StorageError> bind(int index, std::string_view text);
  [[nodiscard]] std::expected<void, StorageError> bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  [[nodiscard]] std::expected<void, StorageError> bind(int index, const char* text) {
    return bind(index, std::string_view(text));
  }
  std::expected<void, StorageError> bind(int index, std::string&& text) = delete;
  [[nodiscard]] std::expected<void, StorageError> bind(int index, std::int64_t value);
  /// Unsigned 64-bit counts are stored as the signed 64-bit integer with the same bits.
  [[nodiscard]] std::expected<void, StorageError> bind(int index, std::uint64_t value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  [[nodiscard]] std::expected<void, StorageError> bind(int index, std::uint32_t value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  /// Booleans as INTEGER 0 or 1.
  [[nodiscard]] std::expected<void, StorageError> bind(int index, bool value) {
    return bind(index, static_cast<std::int64_t>(value ? 1 : 0));
  }
  [[nodiscard]] std::expected<void, StorageError> bind(int index, double value);
  [[nodiscard]] std::expected<void, StorageError> bind(int index, std::nullopt_t);
  /// An absent value as NULL.
  template <typename T>
  [[nodiscard]] std::expected<void, StorageError> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, *value);
  }

  /// Binds the arguments to ?1, ?2, ... in order.
  template <typename... Args>
  [[nodiscard]] std::expected<void, StorageError> bind_all(const Args&... args) {
    std::expected<void, StorageError> result;
    int index = 0;
    ((result = result ? bind(++index, args) : result), ...);
    return result;
  }

  /// Advances to the next row: true when a row is ready, false when the statement is done.
  [[nodiscard]] std::expected<bool, StorageError> step();
  /// Steps until the statement is done, ignoring rows.
  [[nodiscard]] std::expected<void, StorageError> run();
  /// Makes the statement ready to run again; its bindings stay until they are bound anew.
  void reset();

  // Column reads of the current row, counted from 0. A NULL or a value of another storage class
  // fails, except that real() also takes an INTEGER.
  [[nodiscard]] std::expected<std::string, StorageError> text(int column) const;
  /// The text without a copy; valid until the statement steps on, is reset or goes.
  [[nodiscard]] std::expected<std::string_view, StorageError> text_view(int column) const;
  [[nodiscard]] std::expected<std::int64_t, StorageError> integer(int column) const;
  [[nodiscard]] std::expected<double, StorageError> real(int column) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt, detail::CachedStatement* lent)
      : m_db(db), m_stmt(stmt), m_lent(lent) {}
  [[nodiscard]] std::expected<void, StorageError> check_bind(int rc) const;
  [[nodiscard]] std::expected<void, StorageError> require_type(int column, int type) const;

  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_stmt = nullptr;
  // The cache entry this statement is lent from; null for one the Statement owns.
  detail::CachedStatement* m_lent = nullptr;
};

/// The message of a query that returned no row where one was required.
inline constexpr std::string_view kQueryReturnedNoRows = "Query returned no rows";

}  // namespace tolvar::storage
