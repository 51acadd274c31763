// The statement cache of a connection: statements are compiled once and lent out again, never to two
// users at once, and come back reset and without their parameters.

#include "storage/sqlite_connection.h"

#include <sqlite3.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace storage = tolvar::storage;
using storage::Connection;
using storage::Statement;

namespace {

Connection memory_connection() {
  auto connection = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(connection);
  return std::move(*connection);
}

/// The compiled statements the connection holds, and how many of them are in the middle of a run.
struct Compiled {
  int statements = 0;
  int running = 0;
};
Compiled compiled(const Connection& connection) {
  Compiled found;
  for (sqlite3_stmt* s = sqlite3_next_stmt(connection.handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(connection.handle(), s)) {
    ++found.statements;
    if (sqlite3_stmt_busy(s)) ++found.running;
  }
  return found;
}

std::string one_text(Connection& connection, std::string_view sql) {
  auto select = Statement::prepare(connection, sql);
  EXPECT_TRUE(select);
  auto row = select->step();
  EXPECT_TRUE(row && *row);
  return select->text(0).value_or("<not text>");
}

TEST(StatementCache, CompilesATextOnceAndLendsItAgain) {
  Connection connection = memory_connection();
  ASSERT_TRUE(connection.execute("CREATE TABLE t (x TEXT)"));
  for (int k = 0; k < 5; ++k) {
    auto insert = Statement::prepare(connection, "INSERT INTO t VALUES (?1)");
    ASSERT_TRUE(insert);
    const std::string value = std::to_string(k);
    ASSERT_TRUE(insert->bind_all(value));
    ASSERT_TRUE(insert->run());
  }
  EXPECT_EQ(one_text(connection, "SELECT group_concat(x, ',') FROM t"), "0,1,2,3,4");
  // The table's statement, the insert and the select: each text once.
  EXPECT_EQ(compiled(connection).statements, 3);
}

TEST(StatementCache, AStatementComesBackResetAndWithoutItsParameters) {
  Connection connection = memory_connection();
  {
    auto select = Statement::prepare(connection, "SELECT ?1 UNION ALL SELECT 'second'");
    ASSERT_TRUE(select);
    ASSERT_TRUE(select->bind_all("first"));
    auto row = select->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(compiled(connection).running, 1);
    // Dropped after its first row.
  }
  // Not left running (which would hold a read snapshot open), and the parameter is gone.
  EXPECT_EQ(compiled(connection).running, 0);
  EXPECT_EQ(one_text(connection, "SELECT typeof(?1) UNION ALL SELECT 'second'"), "null");
  auto again = Statement::prepare(connection, "SELECT ?1 UNION ALL SELECT 'second'");
  ASSERT_TRUE(again);
  auto row = again->step();
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE(again->text(0));  // NULL, not "first"
}

TEST(StatementCache, ATextInUseIsCompiledAgainForASecondUser) {
  Connection connection = memory_connection();
  ASSERT_TRUE(connection.execute("CREATE TABLE t (x INTEGER)"));
  ASSERT_TRUE(connection.execute("INSERT INTO t VALUES (1), (2), (3)"));
  constexpr std::string_view kAll = "SELECT x FROM t ORDER BY x";
  auto outer = Statement::prepare(connection, kAll);
  ASSERT_TRUE(outer);
  std::vector<std::string> pairs;
  while (outer->step().value_or(false)) {
    auto inner = Statement::prepare(connection, kAll);
    ASSERT_TRUE(inner);
    while (inner->step().value_or(false))
      pairs.push_back(fmt::format("{}{}", outer->integer(0).value_or(0), inner->integer(0).value_or(0)));
  }
  EXPECT_EQ(pairs, (std::vector<std::string>{"11", "12", "13", "21", "22", "23", "31", "32", "33"}));
  // The second user's statement was not kept.
  EXPECT_EQ(compiled(connection).statements, 3);
}

TEST(StatementCache, KeepsABoundedNumberOfTexts) {
  Connection connection = memory_connection();
  for (int k = 0; k < 300; ++k)
    EXPECT_EQ(one_text(connection, fmt::format("SELECT '{}'", k)), std::to_string(k));
  EXPECT_LE(compiled(connection).statements, 128);
  EXPECT_EQ(compiled(connection).running, 0);
}

TEST(StatementCache, AMovedConnectionKeepsItsStatements) {
  Connection first = memory_connection();
  EXPECT_EQ(one_text(first, "SELECT 'kept'"), "kept");
  Connection second = std::move(first);
  EXPECT_EQ(compiled(second).statements, 1);
  EXPECT_EQ(one_text(second, "SELECT 'kept'"), "kept");
  EXPECT_EQ(compiled(second).statements, 1);
}

}  // namespace
