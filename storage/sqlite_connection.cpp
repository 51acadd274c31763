#include "storage/sqlite_connection.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace tolvar::storage {
namespace {

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_NULL:
      return "Null";
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
  }
  return "Unknown";
}

StorageError error_of(sqlite3* db) {
  return StorageError::sql(sqlite3_errmsg(db));
}

}  // namespace

std::expected<Connection, StorageError> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite hands out a handle even when opening fails; it carries the message and must be closed.
    StorageError error = db ? error_of(db) : StorageError::sql(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  return Connection(db);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(m_db);
    m_db = other.m_db;
    other.m_db = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  sqlite3_close_v2(m_db);
}

std::expected<void, StorageError> Connection::execute_batch(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  StorageError error = StorageError::sql(message ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return std::unexpected(std::move(error));
}

bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(m_db) == 0;
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(m_db);
}

StorageError Connection::last_error() const {
  return error_of(m_db);
}

std::expected<Statement, StorageError> Statement::prepare(Connection& connection, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(connection.last_error());
  }
  return Statement(connection.handle(), stmt);
}

Statement::~Statement() {
  sqlite3_finalize(m_stmt);
}

std::expected<void, StorageError> Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(error_of(m_db));
}

std::expected<void, StorageError> Statement::bind(int index, std::string_view text) {
  return check_bind(sqlite3_bind_text64(m_stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

std::expected<void, StorageError> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(m_stmt, index, value));
}

std::expected<void, StorageError> Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(m_stmt, index, value));
}

std::expected<void, StorageError> Statement::bind(int index, std::nullopt_t) {
  return check_bind(sqlite3_bind_null(m_stmt, index));
}

std::expected<bool, StorageError> Statement::step() {
  int rc = sqlite3_step(m_stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(m_db));
}

std::expected<void, StorageError> Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(m_stmt);
}

std::expected<void, StorageError> Statement::require_type(int column, int type) const {
  int found = sqlite3_column_type(m_stmt, column);
  if (found == type || (type == SQLITE_FLOAT && found == SQLITE_INTEGER)) return {};
  const char* name = sqlite3_column_name(m_stmt, column);
  return std::unexpected(StorageError::sql(fmt::format("Invalid column type {} at index: {}, name: {}",
                                                       storage_class_name(found), column, name ? name : "")));
}

std::expected<std::string, StorageError> Statement::text(int column) const {
  if (auto ok = require_type(column, SQLITE_TEXT); !ok) return std::unexpected(std::move(ok).error());
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
  int size = sqlite3_column_bytes(m_stmt, column);
  return std::string(data ? data : "", static_cast<std::size_t>(size));
}

std::expected<std::int64_t, StorageError> Statement::integer(int column) const {
  if (auto ok = require_type(column, SQLITE_INTEGER); !ok) return std::unexpected(std::move(ok).error());
  return sqlite3_column_int64(m_stmt, column);
}

std::expected<double, StorageError> Statement::real(int column) const {
  if (auto ok = require_type(column, SQLITE_FLOAT); !ok) return std::unexpected(std::move(ok).error());
  return sqlite3_column_double(m_stmt, column);
}

}  // namespace tolvar::storage
