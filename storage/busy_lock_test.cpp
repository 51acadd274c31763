// Another process holding the write lock: the store waits out the busy timeout, fails with SQLite's
// "database is locked", and loses nothing.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "storage/local_store.h"
#include "storage/stored_json.h"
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
  /// A second store on the same file whose waits for another connection's lock go by the manual clock:
  /// a write then waits until the test moves the clock, and the test sees it waiting.
  std::shared_ptr<storage::LocalStore> store_on_the_clock() {
    auto opened = storage::open_store(
        database_path(), storage::LocalStore::Services{
                             .clock = &clock.utc(), .uuids = &uuids, .monotonic = &clock.monotonic()});
    EXPECT_TRUE(opened);
    return opened ? *opened : nullptr;
  }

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

  /// Another connection on the file holding its write lock, until it rolls back or closes.
  std::unique_ptr<tolvar::testing::RawDatabase> another_holding_the_write_lock() {
    auto other = std::make_unique<tolvar::testing::RawDatabase>(database_path());
    other->query("BEGIN IMMEDIATE; INSERT INTO settings (key, json) VALUES ('held', '{}')");
    return other;
  }

  using AuditWrite = std::future<std::expected<void, storage::StorageError>>;

  /// An audit row written to `on` on a thread of its own.
  static AuditWrite audit_on_a_thread(storage::LocalStore& on, const tolvar::base::json::Value& detail) {
    return std::async(std::launch::async,
                      [&on, detail] { return on.audit(std::nullopt, "tool_call", std::nullopt, detail); });
  }

  /// Expects `write` to have given up with "database is locked" once the clock has moved as far as the
  /// test moved it. One that still waits is reported with `still_waiting` and let go past its own busy
  /// limit, so that the test goes on.
  void expect_gave_up(AuditWrite& write, std::string_view still_waiting);

  /// Waits until `count` writes wait for their turns on `store`; half a minute of real time only keeps a
  /// broken store from hanging the test.
  static bool queued(const storage::LocalStore& store, std::size_t count) {
    for (int attempt = 0; attempt < 30000 && store.writes_waiting() != count; ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return store.writes_waiting() == count;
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

/// Whether `done` is ready within half a minute of real time: a call that should not wait at all, given
/// that long only so that a broken one fails rather than hangs.
template <typename T>
bool ready(std::future<T>& done) {
  return done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

void BusyLockTest::expect_gave_up(AuditWrite& write, std::string_view still_waiting) {
  if (!ready(write)) {
    ADD_FAILURE() << still_waiting;
    clock.advance(std::chrono::minutes(1));
    ASSERT_TRUE(ready(write));
  }
  auto written = write.get();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "sqlite: database is locked");
}

// A write that waits out another process's lock holds the store's writer; the reads of the pages (the
// list of chats, a chat's history, the daily costs) go on meanwhile, on connections of their own, and
// see what was stored before the write.
TEST_F(BusyLockTest, ReadsGoOnWhileAWriteWaitsForAnotherProcesssLock) {
  auto waiting = store_on_the_clock();
  ASSERT_TRUE(waiting);
  auto session = waiting->insert_session("chat");
  ASSERT_TRUE(session);
  const std::vector<Message> stored = {text_message("m1"), text_message("m2")};
  ASSERT_TRUE(waiting->append_message(session->id, stored));

  const auto other = another_holding_the_write_lock();
  const Message late = text_message("m3");
  auto written = std::async(std::launch::async,
                            [&] { return waiting->append_message(session->id, std::span(&late, 1)); });
  ASSERT_TRUE(clock.wait_for_waiters(1));

  auto reads = std::async(std::launch::async, [&] {
    EXPECT_THAT(waiting->query_sessions(), IsOkAndHolds(::testing::SizeIs(1)));
    EXPECT_THAT(waiting->load_messages(session->id), IsOkAndHolds(stored));
    EXPECT_THAT(waiting->load_messages_json(session->id), IsOkAndHolds(tolvar::base::json::to_json(stored)));
    EXPECT_TRUE(waiting->query_daily_costs(tolvar::base::time::UtcInstant{}));
  });
  EXPECT_TRUE(ready(reads));
  // The write still waits for the lock.
  EXPECT_EQ(written.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  other->query("ROLLBACK");
  clock.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(ready(written));
  EXPECT_TRUE(written.get());
  EXPECT_TRUE(ready(reads));
}

// Each write gives up the busy limit after it asked, whatever it waited behind: writes queued behind one
// that waits out another process's lock fail at their own limits, one after the other in the order they
// asked, and none waits a busy limit anew once its turn comes.
TEST_F(BusyLockTest, AWriteQueuedBehindOthersGivesUpTheBusyLimitAfterItAsked) {
  auto waiting = store_on_the_clock();
  ASSERT_TRUE(waiting);
  const auto other = another_holding_the_write_lock();

  const tolvar::base::json::Value detail = {{"at", "2026-03-01T09:05:07+00:00"}};
  std::vector<AuditWrite> writes;
  const auto write = [&] { writes.push_back(audit_on_a_thread(*waiting, detail)); };
  write();  // asked at 0 s, waits for the lock
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(clock.wait_for_future_waiter());
  write();  // asked at 2 s, waits for the writer
  ASSERT_TRUE(queued(*waiting, 1));
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(clock.wait_for_future_waiter());
  write();  // asked at 3 s
  ASSERT_TRUE(queued(*waiting, 2));

  // Each fails at 5 s after it asked, the later ones while still waiting for the lock.
  const auto fails_after = [&](std::size_t write, std::chrono::seconds step) {
    SCOPED_TRACE(write);
    ASSERT_TRUE(clock.wait_for_future_waiter());
    EXPECT_EQ(writes[write].wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    clock.advance(step);
    // Else its own busy limit from its turn.
    expect_gave_up(writes[write], "the write still waits");
  };
  fails_after(0, std::chrono::seconds(2));  // at 5 s
  fails_after(1, std::chrono::seconds(2));  // at 7 s
  fails_after(2, std::chrono::seconds(1));  // at 8 s
  EXPECT_EQ(clock.waiters(), 0u);
  EXPECT_EQ(raw->value("SELECT COUNT(*) FROM audit_log"), "0");
}

// A write whose work was asked for before it came to the store (a send that waited for its chat's lock
// first, a command that writes in several turns) counts its busy limit from that asking: queued behind a
// write asked later that waits out another process's lock, it gives up at its own limit, while that one
// still waits, rather than after it at its first wait.
TEST_F(BusyLockTest, AWriteAskedBeforeItsTurnGivesUpTheBusyLimitAfterItsAsking) {
  auto waiting = store_on_the_clock();
  ASSERT_TRUE(waiting);
  const auto other = another_holding_the_write_lock();

  const tolvar::base::json::Value detail = {{"at", "2026-03-01T09:05:07+00:00"}};
  const tolvar::base::runtime::MonoTime asked = waiting->asked_now();  // 0 s
  clock.advance(std::chrono::seconds(2));
  AuditWrite later = audit_on_a_thread(*waiting, detail);  // asked at 2 s, waits for the lock
  ASSERT_TRUE(clock.wait_for_waiters(1));
  AuditWrite earlier = std::async(std::launch::async, [&] {
    const storage::LocalStore::WritesAsked writes(*waiting, asked);
    return waiting->audit(std::nullopt, "tool_call", std::nullopt, detail);
  });
  ASSERT_TRUE(queued(*waiting, 1));

  clock.advance(std::chrono::seconds(3));  // 5 s
  expect_gave_up(earlier, "the write asked at 0 s still waits");
  ASSERT_TRUE(clock.wait_for_future_waiter());
  EXPECT_EQ(later.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(waiting->writes_waiting(), 0u);
  clock.advance(std::chrono::seconds(2));  // 7 s
  expect_gave_up(later, "the write asked at 2 s still waits");
  EXPECT_EQ(clock.waiters(), 0u);
  EXPECT_EQ(raw->value("SELECT COUNT(*) FROM audit_log"), "0");
}

// Each write waits up to the busy limit for another process's lock; at the program's end the writes
// still to come wait until one deadline in all, then fail at once, while the lock stays held.
TEST_F(BusyLockTest, AtTheEndTheWritesStillToComeWaitOneBusyLimitInAll) {
  auto waiting = store_on_the_clock();
  ASSERT_TRUE(waiting);
  const auto other = another_holding_the_write_lock();

  // Three writers, as runs stopped at the end write their last rows: one waits for the lock, the
  // others for the store's writer.
  const tolvar::base::json::Value detail = {{"at", "2026-03-01T09:05:07+00:00"}};
  std::vector<AuditWrite> writes;
  for (int k = 0; k < 3; ++k)
    writes.push_back(audit_on_a_thread(*waiting, detail));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(clock.wait_for_future_waiter());

  EXPECT_FALSE(waiting->busy_waits_ended());
  waiting->end_busy_waits(storage::kBusyTimeout);
  clock.advance(storage::kBusyTimeout);
  EXPECT_TRUE(waiting->busy_waits_ended());
  for (auto& write : writes) {
    // Else each its own busy limit, as before the end.
    ASSERT_NO_FATAL_FAILURE(expect_gave_up(write, "a write still waits after the end"));
  }
  EXPECT_EQ(clock.waiters(), 0u);

  // Once the lock is let go, the end holds up nothing.
  other->query("ROLLBACK");
  EXPECT_TRUE(waiting->audit(std::nullopt, "tool_call", std::nullopt, detail));
  EXPECT_EQ(raw->value("SELECT COUNT(*) FROM audit_log"), "1");
}

}  // namespace
