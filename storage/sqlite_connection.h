#pragma once
// The store's thin layer over SQLite's C API: an owned connection, prepared statements with positional
// parameters, and column reads that insist on the type the schema gives the column. Every failure is a
// StorageError of kind Sql carrying SQLite's own message where SQLite reported it.
//
// Not thread-safe: the store serialises every use of a connection with its one mutex.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "storage/storage_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tolvar::storage {

class Connection {
 public:
  /// Opens the database file `path` (UTF-8, no NUL) with sqlite3_open_v2 `flags`.
  [[nodiscard]] static std::expected<Connection, StorageError> open(const std::string& path, int flags);

  Connection(Connection&& other) noexcept : m_db(other.m_db) { other.m_db = nullptr; }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const { return m_db; }

  /// Runs one or more SQL statements given as text, ignoring their rows. Only for fixed SQL of the
  /// program, never for text that holds outside input.
  [[nodiscard]] std::expected<void, StorageError> execute_batch(const char* sql);
  /// Whether the connection is inside an explicit transaction.
  bool in_transaction() const;
  /// Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  /// The connection's current error as a StorageError.
  StorageError last_error() const;

 private:
  explicit Connection(sqlite3* db) : m_db(db) {}
  sqlite3* m_db = nullptr;
};

/// One prepared statement. Texts are bound without a copy: a bound text must outlive the statement's
/// execution (binding a temporary std::string does not compile).
class Statement {
 public:
  [[nodiscard]] static std::expected<Statement, StorageError> prepare(Connection& connection,
                                                                      std::string_view sql);

  Statement(Statement&& other) noexcept : m_db(other.m_db), m_stmt(other.m_stmt) { other.m_stmt = nullptr; }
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
  [[nodiscard]] std::expected<std::int64_t, StorageError> integer(int column) const;
  [[nodiscard]] std::expected<double, StorageError> real(int column) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}
  [[nodiscard]] std::expected<void, StorageError> check_bind(int rc) const;
  [[nodiscard]] std::expected<void, StorageError> require_type(int column, int type) const;

  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_stmt = nullptr;
};

/// The message of a query that returned no row where one was required.
inline constexpr std::string_view kQueryReturnedNoRows = "Query returned no rows";

}  // namespace tolvar::storage
