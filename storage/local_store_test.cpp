/*
 * Exercises opening, creating and migrating a database file, the modes given to its folders and
 * files, session removal, and the text forms of storage errors. The OpenStore tests that look at
 * the stored result go through a raw connection of their own, so they compare what the file holds
 * rather than what the store says of itself. The LocalStoreTest cases use the store and raw
 * connection of StoreFixture instead. Schema listings are compared in order, so the expected rows
 * must stay sorted by name.
 */
#include "storage/local_store.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/schema.h"
#include "storage/storage_error.h"
#include "testing/file_mode.h"
#include "testing/matchers.h"
#include "testing/test_database.h"

namespace storage = tolvar::storage;
using storage::StorageError;
using tolvar::records::Message;
using tolvar::records::Role;
using tolvar::testing::RawDatabase;
using tolvar::testing::Rows;
using tolvar::testing::StoreFixture;
using tolvar::testing::TempFolder;

namespace {

// Folds both outcomes into one string a table of cases can compare. The store is local, so it is
// gone before the caller inspects the file.
std::string open_error(const std::filesystem::path& path) {
  auto store = storage::open_store(path);
  return store ? "opened" : store.error().text();
}

using tolvar::testing::mode_of;

// Sorted by name across tables and indexes alike, as kListSchema returns them. The current schema
// adds six objects to these eleven: usage_message, usage_windows and its four triggers.
const Rows kVersionOneObjects = {
    {"table", "audit_log"},     {"table", "messages"},     {"index", "messages_session"},
    {"table", "price_catalog"}, {"table", "sessions"},     {"table", "settings"},
    {"table", "tool_calls"},    {"table", "usage_events"}, {"index", "usage_run"},
    {"index", "usage_session"}, {"index", "usage_ts"},
};
const Rows kSchemaObjects = {
    {"table", "audit_log"},
    {"table", "messages"},
    {"index", "messages_session"},
    {"table", "price_catalog"},
    {"table", "sessions"},
    {"table", "settings"},
    {"table", "tool_calls"},
    {"table", "usage_events"},
    {"index", "usage_message"},
    {"index", "usage_run"},
    {"index", "usage_session"},
    {"index", "usage_ts"},
    {"table", "usage_windows"},
    {"trigger", "usage_windows_delete"},
    {"trigger", "usage_windows_insert"},
    {"trigger", "usage_windows_replace"},
    {"trigger", "usage_windows_update"},
};
// The schema text alone leaves user_version at 0, so the version is set explicitly; the "tables at
// version 0" case relies on that difference.
const std::string kVersionOne = std::string(storage::kSchemaVersion1) + "PRAGMA user_version = 1;";
// Names starting with sqlite_ belong to SQLite itself, such as its automatic indexes. Sorting
// makes the result independent of the order of creation.
constexpr std::string_view kListSchema =
    "SELECT type, name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' ORDER BY name";

TEST(OpenStore, CreatesTheWholeSchemaAtTheCurrentVersion) {
  TempFolder folder;
  auto path = folder.path() / "tolvar-agent.db";
  ASSERT_TRUE(storage::open_store(path));
  RawDatabase raw(path);
  EXPECT_EQ(raw.query(kListSchema), kSchemaObjects);
  EXPECT_EQ(raw.value("PRAGMA user_version"), "2");
  // WAL mode is recorded in the database file, so a connection opened after the store is gone
  // still reports it.
  EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
}

TEST(OpenStore, ReopeningRunsNoMigrationAndKeepsTheRows) {
  TempFolder folder;
  auto path = folder.path() / "tolvar-agent.db";
  {
    // The inner scope ends the first store before the second open, so the row has to come from the
    // file.
    auto store = storage::open_store(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->insert_session("kept"));
  }
  auto store = storage::open_store(path);
  ASSERT_TRUE(store) << store.error().text();
  auto sessions = (*store)->query_sessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].title, "kept");
  EXPECT_EQ(RawDatabase(path).value("PRAGMA user_version"), "2");
}

TEST(OpenStore, MigratesByTheStoredVersion) {
  // The views point at literals or at strings with static storage, so they outlive the loop.
  struct Case {
    std::string_view name;
    std::string_view prepare;  // SQL run on the file before the store opens it
    std::string_view opened;   // "opened" or the error text
    std::string_view version;  // user_version afterwards
    Rows objects;              // schema objects afterwards
  };
  const Case cases[] = {
      // A newer schema is used as far as it matches: nothing is run.
      {"version 3", "PRAGMA user_version = 3", "opened", "3", {}},
      // A database of the first version gains what the second adds.
      {"version 1", kVersionOne, "opened", "2", kSchemaObjects},
      // A negative version counts as below 1.
      {"negative version", "PRAGMA user_version = -1", "opened", "2", kSchemaObjects},
      // Tables without a version: the batch fails at once and leaves the version at 0.
      {"tables at version 0", std::string_view(storage::kSchemaVersion1),
       "sqlite: table sessions already exists", "0", kVersionOneObjects},
      // The batch fails at its last statement: everything it made before is rolled back.
      {"last table exists",
       "CREATE TABLE audit_log (x)",
       "sqlite: table audit_log already exists",
       "0",
       {{"table", "audit_log"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    auto path = folder.path() / "tolvar-agent.db";
    // The temporary connection creates the file, runs the setup and closes before the store opens
    // it.
    RawDatabase(path).query(c.prepare);
    EXPECT_EQ(open_error(path), c.opened);
    RawDatabase raw(path);
    EXPECT_EQ(raw.value("PRAGMA user_version"), c.version);
    // For a failed migration this shows the rollback: with audit_log made beforehand, only that
    // table is left, although the batch had created others before it failed.
    EXPECT_EQ(raw.query(kListSchema), c.objects);
  }
}

TEST(OpenStore, MakesTheHistoryPrivate) {
  TempFolder folder;
  auto data = folder.path() / "data" / "com.ostrel.tolvaragent";
  auto path = data / "tolvar-agent.db";
  // The store must stay open until the modes are read: SQLite normally removes the -wal and -shm
  // files when the last connection closes.
  auto store = storage::open_store(path);
  ASSERT_TRUE(store) << store.error().text();
  ASSERT_TRUE((*store)->insert_session("s"));  // the write-ahead files exist once something was written
  EXPECT_EQ(mode_of(folder.path() / "data"), 0700u);
  EXPECT_EQ(mode_of(data), 0700u);
  // The empty suffix stands for the database file itself.
  for (std::string_view suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(mode_of(path.string() + std::string(suffix)), 0600u);
  }
}

TEST(OpenStore, ReportsTheOpenErrorWhenTheFolderCannotBeMade) {
  TempFolder folder;
  // A regular file stands where a folder is needed, so "sub" cannot be created beneath it.
  std::ofstream(folder.path() / "file") << "x";
  EXPECT_EQ(open_error(folder.path() / "file" / "sub" / "tolvar-agent.db"),
            "sqlite: unable to open database file");
  // The explicit length 6 keeps the NUL and what follows; built from the literal alone, the string
  // would end after "a".
  EXPECT_EQ(open_error(std::string("a\0b.db", 6)), "sqlite: invalid database path: it contains a NUL byte");
  // The byte 0xFF never occurs in valid UTF-8.
  EXPECT_EQ(open_error(folder.path() / "\xff.db"), "sqlite: invalid database path: it is not valid UTF-8");
}

class LocalStoreTest : public StoreFixture {};

TEST_F(LocalStoreTest, DeletingASessionDeletesItsMessagesAndNothingElse) {
  auto kept = store->insert_session("kept");
  auto gone = store->insert_session("gone");
  ASSERT_TRUE(kept && gone);
  Message one{.id = "m1", .role = Role::User, .parts = {}};
  Message two{.id = "m2", .role = Role::User, .parts = {}};
  ASSERT_TRUE(store->append_message(kept->id, std::span(&one, 1)));
  ASSERT_TRUE(store->append_message(gone->id, std::span(&two, 1)));
  // This row belongs to no session, so it must survive the removal below.
  raw->query("INSERT INTO audit_log (ts, kind, detail) VALUES ('t', 'k', '{}')");

  ASSERT_TRUE(store->remove_session(gone->id));
  EXPECT_EQ(raw->query("SELECT id FROM messages"), Rows{{"m1"}});
  EXPECT_EQ(raw->value("SELECT COUNT(*) FROM sessions"), "1");
  EXPECT_EQ(raw->value("SELECT COUNT(*) FROM audit_log"), "1");
}

// SQLite enforces foreign keys per connection, so the expected error also shows that enforcement
// is on for the store's own connection.
TEST_F(LocalStoreTest, AMessageNeedsItsSession) {
  Message orphan{.id = "m1", .role = Role::User, .parts = {}};
  auto appended = store->append_message("no-such-session", std::span(&orphan, 1));
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().text(), "sqlite: FOREIGN KEY constraint failed");
  EXPECT_EQ(raw->value("SELECT COUNT(*) FROM messages"), "0");
}

TEST(StorageErrorText, ShowsTheFailingLayer) {
  EXPECT_EQ(storage::render_storage_error(StorageError::sql("database is locked")),
            "sqlite: database is locked");
  EXPECT_EQ(storage::render_storage_error(StorageError::json("expected value at line 1 column 1")),
            "json: expected value at line 1 column 1");
  EXPECT_EQ(StorageError::json("missing field `id` at line 1 column 2").text(),
            "json: missing field `id` at line 1 column 2");
  // The debug form names the kind of error and quotes the message, where text() puts a lowercase
  // prefix before it.
  EXPECT_EQ(StorageError::sql("database is locked").debug_text(), R"(Sql("database is locked"))");
  EXPECT_EQ(StorageError::json("missing field `id`").debug_text(), R"(Json("missing field `id`"))");
  // The message is quoted in the debug form, a double quote inside it escaped.
  EXPECT_EQ(StorageError::json(R"(Error("x"))").debug_text(), R"-(Json("Error(\"x\")"))-");
}

}  // namespace
