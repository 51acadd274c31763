#pragma once
// Test support for the store's tests: a private temporary folder, a store opened in it on a manual
// clock with counted ids, and a second, independent SQLite connection for looking at (and tampering
// with) the rows behind the store's back.

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime/manual_clock.h"
#include "base/runtime/uuid_source.h"
#include "storage/local_store.h"

namespace tolvar::testing {

/// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvar-store-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    m_path = pattern;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

/// Rows as texts: every value as SQLite's text form, NULL as "NULL".
using Rows = std::vector<std::vector<std::string>>;

/// A second connection to a database file, for checks and for changes the store would never make.
class RawDatabase {
 public:
  explicit RawDatabase(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(m_db);
    sqlite3_busy_timeout(m_db, 5000);
  }
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;
  ~RawDatabase() { sqlite3_close_v2(m_db); }

  /// Runs `sql` (one or more statements) and answers the rows of the last one.
  Rows query(std::string_view sql) {
    Rows rows;
    std::string text(sql);
    const char* tail = text.c_str();
    while (*tail != '\0') {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(m_db, tail, -1, &stmt, &tail) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(m_db);
        return rows;
      }
      if (stmt == nullptr) break;  // only white space or a comment was left
      rows.clear();
      int rc;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
          const unsigned char* value = sqlite3_column_text(stmt, c);
          row.emplace_back(value ? reinterpret_cast<const char*>(value) : "NULL");
        }
        rows.push_back(std::move(row));
      }
      if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(m_db);
      sqlite3_finalize(stmt);
    }
    return rows;
  }

  /// The one value of a query that answers one row of one column.
  std::string value(std::string_view sql) {
    Rows rows = query(sql);
    if (rows.size() != 1 || rows[0].size() != 1) {
      ADD_FAILURE() << sql << " gave " << rows.size() << " rows";
      return {};
    }
    return rows[0][0];
  }

 private:
  sqlite3* m_db = nullptr;
};

/// A store in a temporary folder on a manual clock (starting 2025-01-01T00:00:00Z) with ids
/// 00000000-0000-4000-8000-000000000001, ...2, ...
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = storage::open_store(database_path(),
                                      storage::LocalStore::Services{.clock = &clock.utc(), .uuids = &uuids});
    ASSERT_TRUE(opened) << opened.error().text();
    store = std::move(*opened);
    raw = std::make_unique<RawDatabase>(database_path());
  }

  std::filesystem::path database_path() const { return folder.path() / "tolvar-agent.db"; }

  TempFolder folder;
  base::runtime::ManualClock clock;
  base::runtime::CountingUuidSource uuids;
  std::shared_ptr<storage::LocalStore> store;
  std::unique_ptr<RawDatabase> raw;
};

}  // namespace tolvar::testing
