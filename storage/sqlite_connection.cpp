#include "storage/sqlite_connection.h"

#include <sqlite3.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace tolvar::storage {

namespace detail {

struct CachedStatement {
  sqlite3_stmt* stmt = nullptr;
  bool lent = false;
};

/// The statements a connection compiled, by their text. The store's texts are a few dozen (the usage
/// totals are built from six optional conditions), so the bound is never reached in practice; it only
/// keeps a caller with ever new texts from growing the cache without end.
class StatementCache {
 public:
  static constexpr std::size_t kMaxStatements = 128;

  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() {
    for (auto& [sql, entry] : m_entries)
      sqlite3_finalize(entry.stmt);
  }

  /// The entry for `sql`, or null when there is none.
  CachedStatement* find(std::string_view sql) {
    auto it = m_entries.find(sql);
    return it == m_entries.end() ? nullptr : &it->second;
  }
  /// Keeps `stmt` under `sql`; null (and the caller keeps ownership) when the cache is full.
  CachedStatement* keep(std::string_view sql, sqlite3_stmt* stmt) {
    if (m_entries.size() >= kMaxStatements) return nullptr;
    return &m_entries.emplace(std::string(sql), CachedStatement{stmt, false}).first->second;
  }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // Node-based: an entry's address stays valid while others are added.
  std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>> m_entries;
};

}  // namespace detail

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

Connection::Connection(sqlite3* db) : m_db(db), m_statements(std::make_unique<detail::StatementCache>()) {}

Connection::Connection(Connection&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)), m_statements(std::move(other.m_statements)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    m_db = std::exchange(other.m_db, nullptr);
    m_statements = std::move(other.m_statements);
  }
  return *this;
}

Connection::~Connection() {
  close();
}

void Connection::close() {
  // The kept statements go first: a connection with statements left is only closed when they are.
  m_statements.reset();
  sqlite3_close_v2(m_db);
  m_db = nullptr;
}

std::expected<void, StorageError> Connection::execute_batch(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  StorageError error = StorageError::sql(message ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return std::unexpected(std::move(error));
}

std::expected<void, StorageError> Connection::execute(std::string_view sql) {
  auto statement = Statement::prepare(*this, sql);
  if (!statement) return std::unexpected(std::move(statement).error());
  return statement->run();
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

bool Connection::last_error_busy() const {
  return (sqlite3_extended_errcode(m_db) & 0xff) == SQLITE_BUSY;
}

void Connection::set_busy_handler(int (*handler)(void* context, int tries), void* context) {
  sqlite3_busy_handler(m_db, handler, context);
}

std::expected<Statement, StorageError> Statement::prepare(Connection& connection, std::string_view sql) {
  detail::StatementCache* cache = connection.m_statements.get();
  detail::CachedStatement* entry = cache ? cache->find(sql) : nullptr;
  if (entry && !entry->lent) {
    entry->lent = true;
    return Statement(connection.handle(), entry->stmt, entry);
  }
  sqlite3_stmt* stmt = nullptr;
  // The flag tells SQLite the statement lives long, so it does not take its memory from the
  // per-connection lookaside meant for short-lived objects.
  int rc = sqlite3_prepare_v3(connection.handle(), sql.data(), static_cast<int>(sql.size()),
                              entry ? 0 : SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(connection.last_error());
  }
  // The same text still lent out (a statement run while another of the same text is open) gets a
  // statement of its own, finalized after use.
  detail::CachedStatement* kept = entry || !cache ? nullptr : cache->keep(sql, stmt);
  if (kept) kept->lent = true;
  return Statement(connection.handle(), stmt, kept);
}

Statement::~Statement() {
  if (m_lent == nullptr) {
    sqlite3_finalize(m_stmt);
    return;
  }
  // Back to the cache, ready for its next use; the parameters are cleared because bound texts are
  // not copied and are gone by now.
  sqlite3_reset(m_stmt);
  sqlite3_clear_bindings(m_stmt);
  m_lent->lent = false;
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
  auto view = text_view(column);
  if (!view) return std::unexpected(std::move(view).error());
  return std::string(*view);
}

std::expected<std::string_view, StorageError> Statement::text_view(int column) const {
  if (auto ok = require_type(column, SQLITE_TEXT); !ok) return std::unexpected(std::move(ok).error());
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
  int size = sqlite3_column_bytes(m_stmt, column);
  return data ? std::string_view(data, static_cast<std::size_t>(size)) : std::string_view();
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
