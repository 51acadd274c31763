// Tool-call records and the audit log.

#include "storage/tool_call_record.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "storage/local_store.h"
#include "storage/statements.h"
#include "testing/json_texts.h"
#include "testing/test_database.h"

namespace storage = tolvar::storage;
using storage::ToolCallRecord;
using tolvar::records::PermissionClass;
using tolvar::testing::parsed;
using tolvar::testing::Rows;
using tolvar::testing::StoreFixture;
using namespace std::chrono_literals;

namespace {

// These words end up in the risk column as plain text, as "execute" does in the next test, so a
// changed word would no longer match rows already stored.
TEST(RiskWord, NamesEachPermissionClass) {
  EXPECT_EQ(storage::risk_word(PermissionClass::ReadOnly), "read-only");
  EXPECT_EQ(storage::risk_word(PermissionClass::Write), "write");
  EXPECT_EQ(storage::risk_word(PermissionClass::Execute), "execute");
  EXPECT_EQ(storage::risk_word(PermissionClass::Network), "network");
  EXPECT_EQ(storage::risk_word(PermissionClass::Control), "computer control");
}

class ToolCallsTest : public StoreFixture {
 protected:
  // Ordering by rowid returns the calls in insertion order, whatever their ids are. Each value
  // comes back as text, with SQL NULL shown as "NULL".
  Rows tool_call_rows() {
    return raw->query(
        "SELECT id, session_id, run_id, tool, args, risk, decision, decided_by, duration_ms, result_summary, "
        "is_error, created_at FROM tool_calls ORDER BY rowid");
  }
  Rows audit_rows() {
    return raw->query("SELECT id, ts, run_id, kind, tool, detail FROM audit_log ORDER BY id");
  }
};

TEST_F(ToolCallsTest, RecordsAnAllowedCallAndItsAuditRow) {
  // Moving the clock off the whole second makes the fraction appear: both rows below carry ".250",
  // while a call recorded at the starting instant has no fraction at all.
  clock.advance(250ms);
  store->record_tool_activity(
      ToolCallRecord{.id = "c1",
                     .session_id = "s1",
                     .run_id = "r1",
                     .tool = "shell_exec",
                     .args = parsed(R"({"b":1,"a":{"z":null,"y":[2,1]}})"),
                     .risk = std::string(storage::risk_word(PermissionClass::Execute)),
                     .decision = "allow",
                     .decided_by = "policy",
                     .duration_ms = 1234,
                     .result_summary = "exit 0",
                     .is_error = false});
  // Object keys are stored sorted at every depth, so "b" before "a" in the input becomes "a"
  // before "b", and "z","y" becomes "y","z". The array keeps its order, [2,1].
  EXPECT_EQ(tool_call_rows(),
            (Rows{{"c1", "s1", "r1", "shell_exec", R"({"a":{"y":[2,1],"z":null},"b":1})", "execute", "allow",
                   "policy", "1234", "exit 0", "0", "2025-01-01T00:00:00.250+00:00"}}));
  // The audit detail holds the decision, who made it, the call id, the error flag and the summary.
  // The arguments, risk and duration are found in the tool_calls row alone.
  EXPECT_EQ(
      audit_rows(),
      (Rows{{"1", "2025-01-01T00:00:00.250+00:00", "r1", "tool_call", "shell_exec",
             R"({"by":"policy","call_id":"c1","decision":"allow","error":false,"summary":"exit 0"})"}}));
}

TEST_F(ToolCallsTest, RecordsADeniedCallWithNulls) {
  // Risk, decided_by and duration are left unset to show how absent members are stored. The null
  // arguments are a JSON value, so that column holds the text "null", whereas the unset members
  // become SQL NULL.
  store->record(ToolCallRecord{.id = "c2",
                               .session_id = "s1",
                               .run_id = "r1",
                               .tool = "computer",
                               .args = nullptr,
                               .decision = "deny",
                               .result_summary = "User denied this action.",
                               .is_error = true});
  EXPECT_EQ(tool_call_rows(), (Rows{{"c2", "s1", "r1", "computer", "null", "NULL", "deny", "NULL", "NULL",
                                     "User denied this action.", "1", "2025-01-01T00:00:00+00:00"}}));
  // Row 0, column 5 is the detail of the first audit row. Inside the JSON the missing decided_by
  // is written as null and the key stays present.
  EXPECT_EQ(
      audit_rows()[0][5],
      R"({"by":null,"call_id":"c2","decision":"deny","error":true,"summary":"User denied this action."})");
}

// Providers may repeat a call id, so a taken id gets "#" and a number appended. The earlier row
// must stay exactly as it was written.
TEST_F(ToolCallsTest, AReusedCallIdNeverReplacesTheEarlierRow) {
  ToolCallRecord first{.id = "call_0",
                       .session_id = "s",
                       .run_id = "r1",
                       .tool = "fs_read",
                       .args = 1,
                       .decision = "allow",
                       .result_summary = "first"};
  store->record_tool_activity(first);
  ToolCallRecord second = first;
  second.run_id = "r2";
  second.result_summary = "second";
  store->record_tool_activity(second);
  // Storing an identical record again still adds a row. Nothing is merged by content: the two
  // calls become call_0#1 and call_0#2.
  store->record_tool_activity(second);
  EXPECT_EQ(raw->query("SELECT id, run_id, result_summary FROM tool_calls ORDER BY rowid"),
            (Rows{{"call_0", "r1", "first"}, {"call_0#1", "r2", "second"}, {"call_0#2", "r2", "second"}}));
  // Each audit row names the row it belongs to.
  EXPECT_EQ(raw->query("SELECT run_id, json_extract(detail, '$.call_id') FROM audit_log ORDER BY id"),
            (Rows{{"r1", "call_0"}, {"r2", "call_0#1"}, {"r2", "call_0#2"}}));
  // record_tool_call answers with the id it actually stored, which can differ from the one passed
  // in. With call_0#2 the largest so far, this call gets call_0#3.
  auto stored = store->record_tool_call(first);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "call_0#3");
}

// The next derived id follows the largest one stored, found by one query that reads only the ids
// starting with the call id and "#": a provider that reuses one id again and again costs each record
// the same, not one query per earlier use. Ids that merely look derived (leading zeros, other
// characters, more digits than fit) are never taken for one.
TEST_F(ToolCallsTest, TheNextDerivedIdFollowsTheLargestStored) {
  // Only x#1 and x#3 count as derived from x, which makes 3 the largest number. If x#07 were read
  // as 7, the next id would wrongly be x#8. The rows xy#9 and w#6 belong to other call ids and
  // must not influence x.
  raw->query(
      "INSERT INTO tool_calls (id, session_id, run_id, tool, args, decision, is_error, created_at) VALUES "
      "('x', 's', 'r', 't', '{}', 'allow', 0, ''), ('x#1', 's', 'r', 't', '{}', 'allow', 0, ''), "
      "('x#3', 's', 'r', 't', '{}', 'allow', 0, ''), ('x#07', 's', 'r', 't', '{}', 'allow', 0, ''), "
      "('x#9a', 's', 'r', 't', '{}', 'allow', 0, ''), ('x#', 's', 'r', 't', '{}', 'allow', 0, ''), "
      "('x#-8', 's', 'r', 't', '{}', 'allow', 0, ''), ('x##5', 's', 'r', 't', '{}', 'allow', 0, ''), "
      "('x#1234567890123456789', 's', 'r', 't', '{}', 'allow', 0, ''), "
      "('xy#9', 's', 'r', 't', '{}', 'allow', 0, ''), ('w#6', 's', 'r', 't', '{}', 'allow', 0, '')");
  struct Case {
    const char* call_id;
    const char* stored;
  };
  const Case cases[] = {
      {"x", "x#4"},                    // past x#3, not into the gap at x#2
      {"x", "x#5"},                    // the row just stored counts
      {"xy", "xy"},                    // free
      {"x#3", "x#3#1"},                // a stored derived id reused by the provider
      {"w", "w"},                      // w#6 exists, but w itself is free
      {"é", "é"},       {"é", "é#1"},  // lengths count characters, as SQLite's substr does
  };
  // The cases share one table and run in order, so each sees the rows stored by those before it.
  // The second "x" gives x#5 only because the first one stored x#4.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call_id);
    auto stored = store->record_tool_call(ToolCallRecord{.id = c.call_id, .decision = "allow"});
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(*stored, c.stored);
  }

  // Asking SQLite for the plan of the statement text itself ties this check to the real query. The
  // last column of each plan row is its readable description, and those are joined for the
  // searches below.
  Rows plan = raw->query("EXPLAIN QUERY PLAN " + std::string(storage::sql::kToolCallIdUse));
  std::string details;
  for (const auto& row : plan)
    details += row.back() + "\n";
  EXPECT_EQ(details.find("SCAN tool_calls"), std::string::npos) << details;
  // Both bounds must be served by the index SQLite creates for the id column. With only a lower
  // bound, the search would run on through every later id in the table. The expected wording is
  // SQLite's own and can change with its version.
  EXPECT_NE(details.find("INDEX sqlite_autoindex_tool_calls_1 (id>? AND id<?)"), std::string::npos)
      << details;
}

TEST_F(ToolCallsTest, TheAuditRowIsWrittenEvenWhenTheToolCallRowFails) {
  // Dropping the table makes the tool call insert fail while audit_log stays usable, which
  // separates the two writes.
  raw->query("DROP TABLE tool_calls");
  store->record_tool_activity(ToolCallRecord{.id = "c1",
                                             .session_id = "s",
                                             .run_id = "r",
                                             .tool = "t",
                                             .decision = "allow",
                                             .result_summary = "ok"});
  EXPECT_EQ(audit_rows().size(), 1u);
  // Called directly, record_tool_call reports the failure to its caller, with "sqlite: " in front
  // of the database's message.
  auto failed = store->record_tool_call(ToolCallRecord{.id = "c1"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "sqlite: no such table: tool_calls");
}

TEST_F(ToolCallsTest, WritesEmergencyStopRows) {
  using tolvar::base::json::Value;
  // An emergency stop belongs to no run and no tool, so both columns are NULL. The detail keys are
  // sorted here too: "source" is given first but stored after "at".
  ASSERT_TRUE(store->audit(std::nullopt, "estop", std::nullopt,
                           Value{{"source", "tray"}, {"at", "2025-01-01T00:00:00+00:00"}}));
  // The ts column comes from the store's clock, while "at" is whatever the caller passes. The
  // clock is advanced so that the two agree in the second row.
  clock.advance(1ms);
  ASSERT_TRUE(store->audit(std::nullopt, "estop_resume", std::nullopt,
                           Value{{"at", "2025-01-01T00:00:00.001+00:00"}}));
  EXPECT_EQ(audit_rows(), (Rows{{"1", "2025-01-01T00:00:00+00:00", "NULL", "estop", "NULL",
                                 R"({"at":"2025-01-01T00:00:00+00:00","source":"tray"})"},
                                {"2", "2025-01-01T00:00:00.001+00:00", "NULL", "estop_resume", "NULL",
                                 R"({"at":"2025-01-01T00:00:00.001+00:00"})"}}));
}

}  // namespace
