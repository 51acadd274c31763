#include "app/estop.h"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "records/approval.h"
#include "records/approval_response.h"
#include "testing/app_fixture.h"
#include "testing/matchers.h"
#include "testing/test_database.h"

namespace {

using ::testing::ElementsAre;
using tolvar::testing::AppEvent;
using tolvar::testing::IsOk;
using tolvar::testing::RawDatabase;
using tolvar::testing::Rows;
using tolvar::testing::TestApp;
namespace app = tolvar::app;
namespace records = tolvar::records;

class EmergencyStop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_THAT(test.open(), IsOk()); }
  app::AppState& state() { return test.state(); }
  /// The audit rows, once the rows of the stops and releases made so far are written.
  Rows audit_rows() {
    EXPECT_TRUE(state().estop_audit->flush(std::chrono::seconds(30)));
    return RawDatabase(test.database()).query("SELECT kind, run_id, tool, detail FROM audit_log");
  }
  std::stop_source register_run(const std::string& run_id) {
    std::stop_source token;
    state().runs.add(run_id, "s1", token, tolvar::tools::new_pause_gate());
    return token;
  }

  TestApp test;
};

// Everything stops, in order: the runs (through the latch's token and their own), the pending
// approvals, the held input, then the event; the audit row follows.
TEST_F(EmergencyStop, EngagingStopsEverythingThenRecordsAndAnnounces) {
  std::stop_token latch_token = state().estop_latch->current_run_token();
  std::stop_source run_a = register_run("run-a");
  std::stop_source run_b = register_run("run-b");
  records::ApprovalResponse answer;
  std::jthread waiting([&] {
    records::ApprovalRequest request;
    request.id = "req-1";
    answer = state().broker->request_approval(request, {});
  });
  // Announced after it is stored: wait for the announcement too before the slate is cleaned.
  ASSERT_TRUE(
      tolvar::testing::eventually([&] { return test.handle->payloads("approval-requested").size() == 1; }));
  test.handle->clear();

  // What the windows could see when the event arrives.
  bool all_done_before_event = false;
  test.handle->on_event([&](const AppEvent& event) {
    if (event.name != "estop") return;
    all_done_before_event = run_a.stop_requested() && run_b.stop_requested() &&
                            state().broker->pending_count() == 0 &&
                            test.desktop->calls() == std::vector<std::string>{"release_all"};
  });
  app::engage_estop(state(), "hotkey");
  waiting.join();

  EXPECT_TRUE(state().estop_latch->latched());
  EXPECT_TRUE(latch_token.stop_requested());
  EXPECT_TRUE(all_done_before_event);
  EXPECT_EQ(answer, records::ApprovalResponse(records::approval_response::Deny{"emergency stop"}));
  EXPECT_FALSE(state().broker->resolve_approval("req-1", records::approval_response::ApproveOnce{}));
  EXPECT_EQ(state().runs.size(), 2u);  // the run tasks remove their own entries
  EXPECT_EQ(audit_rows(),
            (Rows{{"estop", "NULL", "NULL", R"({"at":"2025-01-01T00:00:00+00:00","source":"hotkey"})"}}));
  EXPECT_THAT(test.handle->events(), ElementsAre(AppEvent{"estop", R"({"latched":true,"source":"hotkey"})"}));
}

TEST_F(EmergencyStop, AFailedInputReleaseDoesNotHoldTheStopUp) {
  test.desktop->fail("release_all", "cannot open the input backend: no display");
  app::engage_estop(state(), "tray");
  EXPECT_TRUE(state().estop_latch->latched());
  EXPECT_EQ(audit_rows().size(), 1u);
  EXPECT_THAT(test.handle->payloads("estop"), ElementsAre(R"({"latched":true,"source":"tray"})"));
}

// Every source is recorded as given; engaging twice records twice; one release ends the stop, with a
// fresh token for new runs while the stopped ones stay stopped.
TEST_F(EmergencyStop, EverySourceIsRecordedAndOneResumeReleases) {
  std::stop_source run = register_run("run-a");
  test.clock.advance(std::chrono::milliseconds(250));
  for (std::string_view source : {"hotkey", "button", "tray", "quit"})
    app::engage_estop(state(), source);
  test.clock.advance(std::chrono::seconds(1));
  app::resume_estop(state());

  EXPECT_FALSE(state().estop_latch->latched());
  EXPECT_FALSE(state().estop_latch->current_run_token().stop_requested());
  EXPECT_TRUE(run.stop_requested());
  const std::string at = "2025-01-01T00:00:00.250+00:00";
  EXPECT_EQ(audit_rows(),
            (Rows{{"estop", "NULL", "NULL", R"({"at":")" + at + R"(","source":"hotkey"})"},
                  {"estop", "NULL", "NULL", R"({"at":")" + at + R"(","source":"button"})"},
                  {"estop", "NULL", "NULL", R"({"at":")" + at + R"(","source":"tray"})"},
                  {"estop", "NULL", "NULL", R"({"at":")" + at + R"(","source":"quit"})"},
                  {"estop_resume", "NULL", "NULL", R"({"at":"2025-01-01T00:00:01.250+00:00"})"}}));
  EXPECT_THAT(test.handle->payloads("estop"),
              ElementsAre(R"({"latched":true,"source":"hotkey"})", R"({"latched":true,"source":"button"})",
                          R"({"latched":true,"source":"tray"})", R"({"latched":true,"source":"quit"})",
                          R"({"latched":false})"));
}

// Another process holding the database's write lock (a backup, sqlite3 open on the file, a long write)
// holds up neither the stop nor its release nor the readers: both take effect and are announced at
// once, and each writes its row, in order, once the lock is free, even after it was held past the
// store's busy limit.
TEST_F(EmergencyStop, ALockedDatabaseHoldsUpNeitherTheStopNorItsReleaseAndLosesNoRow) {
  RawDatabase other(test.database());
  other.query("BEGIN IMMEDIATE; INSERT INTO settings (key, json) VALUES ('held', '{}')");

  app::engage_estop(state(), "button");
  EXPECT_TRUE(state().estop_latch->latched());
  app::resume_estop(state());
  EXPECT_FALSE(state().estop_latch->latched());
  app::engage_estop(state(), "hotkey");
  EXPECT_THAT(test.handle->payloads("estop"),
              ElementsAre(R"({"latched":true,"source":"button"})", R"({"latched":false})",
                          R"({"latched":true,"source":"hotkey"})"));
  // Readers go on while the rows wait.
  EXPECT_TRUE(state().store->query_sessions().has_value());
  EXPECT_FALSE(state().estop_audit->flush(tolvar::storage::kBusyTimeout + std::chrono::seconds(1)));
  EXPECT_EQ(other.query("SELECT COUNT(*) FROM audit_log"), (Rows{{"0"}}));

  other.query("ROLLBACK");
  EXPECT_EQ(audit_rows(),
            (Rows{{"estop", "NULL", "NULL", R"({"at":"2025-01-01T00:00:00+00:00","source":"button"})"},
                  {"estop_resume", "NULL", "NULL", R"({"at":"2025-01-01T00:00:00+00:00"})"},
                  {"estop", "NULL", "NULL", R"({"at":"2025-01-01T00:00:00+00:00","source":"hotkey"})"}}));
}

TEST_F(EmergencyStop, ResumingWhenReleasedStillRecordsAndAnnounces) {
  std::stop_token before = state().estop_latch->current_run_token();
  app::resume_estop(state());
  EXPECT_FALSE(state().estop_latch->latched());
  EXPECT_FALSE(before.stop_requested());
  EXPECT_EQ(audit_rows(), (Rows{{"estop_resume", "NULL", "NULL", R"({"at":"2025-01-01T00:00:00+00:00"})"}}));
  EXPECT_THAT(test.handle->payloads("estop"), ElementsAre(R"({"latched":false})"));
}

}  // namespace
