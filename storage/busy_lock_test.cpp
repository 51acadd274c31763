// Another process holding the write lock: the store waits out the busy timeout, fails with SQLite's
// "database is locked", and loses nothing.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "storage/local_store.h"
#include "testing/matchers.h"
#include "testing/test_database.h"

extern char** environ;

namespace storage = tolvar::storage;
namespace part = tolvar::records::part;
using tolvar::records::Message;
using tolvar::records::Part;
using tolvar::records::Role;
using tolvar::testing::IsOkAndHolds;
using tolvar::testing::StoreFixture;

namespace {

/// The sqlite3 command-line program on the database, reading its commands from a pipe.
class SqliteShell {
 public:
  explicit SqliteShell(const std::filesystem::path& database) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    std::string path = database.string();
    char* argv[] = {const_cast<char*>("sqlite3"), const_cast<char*>("-batch"), path.data(), nullptr};
    int rc = posix_spawnp(&m_pid, "sqlite3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    m_stdin = fds[1];
    if (rc != 0) ADD_FAILURE() << "cannot run sqlite3 (is the sqlite3 package installed?)";
  }
  SqliteShell(const SqliteShell&) = delete;
  SqliteShell& operator=(const SqliteShell&) = delete;
  ~SqliteShell() { finish(); }

  void send(std::string_view commands) {
    if (write(m_stdin, commands.data(), commands.size()) != static_cast<ssize_t>(commands.size()))
      ADD_FAILURE() << "cannot write to sqlite3";
  }
  /// Closes its input (an open transaction is rolled back) and waits for it to end.
  void finish() {
    if (m_stdin >= 0) close(m_stdin);
    m_stdin = -1;
    if (m_pid > 0) waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  int m_stdin = -1;
};

class BusyLockTest : public StoreFixture {
 protected:
  /// Waits until another connection holds the write lock: a write transaction cannot start.
  bool write_lock_taken() {
    for (int attempt = 0; attempt < 500; ++attempt) {
      sqlite3* db = nullptr;
      sqlite3_open_v2(database_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
      int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close_v2(db);
      if (rc == SQLITE_BUSY) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

Message text_message(std::string id) {
  return Message{.id = std::move(id), .role = Role::User, .parts = {Part(part::Text{"hello"})}};
}

TEST_F(BusyLockTest, AppendFailsAfterTheBusyTimeoutAndLosesNothing) {
  auto session = store->insert_session("chat");
  ASSERT_TRUE(session);
  std::vector<Message> stored = {text_message("m1"), text_message("m2")};
  ASSERT_TRUE(store->append_message(session->id, stored));

  SqliteShell shell(database_path());
  // The shell waits for the lock like the store does: write_lock_taken's probe takes it for a moment, and
  // a BEGIN that met the probe would fail at once and leave the INSERT to commit on its own.
  shell.send(".timeout 10000\nBEGIN IMMEDIATE;\nINSERT INTO settings (key, json) VALUES ('held', '{}');\n");
  ASSERT_TRUE(write_lock_taken());

  Message late = text_message("m3");
  auto start = std::chrono::steady_clock::now();
  auto appended = store->append_message(session->id, std::span(&late, 1));
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().text(), "sqlite: database is locked");
  // It waited for the busy timeout (5 s) rather than failing at once.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));

  // Readers are not blocked by the writer.
  EXPECT_THAT(store->load_messages(session->id), IsOkAndHolds(stored));

  shell.finish();
  EXPECT_THAT(store->load_messages(session->id), IsOkAndHolds(stored));
  ASSERT_TRUE(store->append_message(session->id, std::span(&late, 1)));
  stored.push_back(late);
  EXPECT_THAT(store->load_messages(session->id), IsOkAndHolds(stored));
  EXPECT_EQ(raw->value("SELECT COUNT(*) FROM settings"), "0");
  EXPECT_EQ(raw->value("PRAGMA integrity_check"), "ok");
}

// The emergency stop's rows wait for another process's lock outside the store: while the lock is held
// nothing is written and the store is free for others; once it is let go the row goes in, and the
// store's busy timeout is as it was for everything else.
TEST_F(BusyLockTest, AnAuditRowUnlessLockedLeavesTheStoreFreeWhileTheLockIsHeld) {
  SqliteShell shell(database_path());
  shell.send(".timeout 10000\nBEGIN IMMEDIATE;\nINSERT INTO settings (key, json) VALUES ('held', '{}');\n");
  ASSERT_TRUE(write_lock_taken());

  const tolvar::base::json::Value detail = {{"at", "2026-03-01T09:05:07+00:00"}, {"source", "button"}};
  EXPECT_THAT(store->audit_unless_locked(std::nullopt, "estop", std::nullopt, detail), IsOkAndHolds(false));
  EXPECT_TRUE(store->query_sessions().has_value());

  shell.finish();
  EXPECT_THAT(store->audit_unless_locked(std::nullopt, "estop", std::nullopt, detail), IsOkAndHolds(true));
  EXPECT_EQ(raw->value("SELECT COUNT(*) FROM audit_log"), "1");
  EXPECT_EQ(raw->value("SELECT detail FROM audit_log"),
            R"({"at":"2026-03-01T09:05:07+00:00","source":"button"})");

  // Other writes still wait out another process's lock.
  SqliteShell again(database_path());
  again.send(".timeout 10000\nBEGIN IMMEDIATE;\nINSERT INTO settings (key, json) VALUES ('held', '{}');\n");
  ASSERT_TRUE(write_lock_taken());
  auto start = std::chrono::steady_clock::now();
  auto audited = store->audit(std::nullopt, "estop", std::nullopt, detail);
  EXPECT_FALSE(audited);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
}

}  // namespace
