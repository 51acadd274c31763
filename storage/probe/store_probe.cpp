// store_probe: the store seen from outside, for checks against the sqlite3 command-line program.
//
//   store_probe create DB     makes DB through the store, with a few rows in every table
//   store_probe statements    prints the store's lookup statements, one "label<TAB>SQL" per line

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "records/app_settings.h"
#include "records/model_caps.h"
#include "storage/local_store.h"
#include "storage/statements.h"
#include "storage/usage_totals_query.h"

namespace {

namespace storage = tolvar::storage;
namespace part = tolvar::records::part;
using namespace std::chrono_literals;

// Prints the error and returns exit code 1, so a caller can report and leave with one `return
// fail(...)`.
int fail(const storage::StorageError& error) {
  std::cerr << "store_probe: " << error.text() << "\n";
  return 1;
}

// Fills the database step by step and returns the process's exit code; the first step that fails
// ends the run with 1.
int create(const char* path) {
  auto opened = storage::open_store(path);
  if (!opened) return fail(opened.error());
  // The first star unwraps the result, the second the pointer within it; `opened` keeps the store
  // alive and must outlast this reference.
  storage::LocalStore& store = **opened;
  // A fixed midnight in UTC, so the times of the usage events do not depend on when the probe
  // runs.
  const auto day = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1};
  for (int s = 0; s < 3; ++s) {
    auto session = store.insert_session("session " + std::to_string(s));
    if (!session) return fail(session.error());
    std::vector<tolvar::records::Message> messages;
    // The messages stay in this vector after they are appended, because the usage events below
    // take their ids from it.
    for (int k = 0; k < 10; ++k)
      messages.push_back(tolvar::records::new_message(
          tolvar::records::Role::User, {tolvar::records::Part(part::Text{"message " + std::to_string(k)})}));
    if (auto appended = store.append_message(session->id, messages); !appended) return fail(appended.error());
    // Twenty events over ten messages and four runs: message 3 gets events 3 and 13, and each run
    // gets five. Steps of five hours put five events on each of four days, the last (k = 19) at 95
    // hours, which is 23:00 on March 4.
    for (int k = 0; k < 20; ++k) {
      storage::UsageEvent event{.id = session->id + "-u" + std::to_string(k),
                                .ts = day + std::chrono::hours(5 * k),
                                .session_id = session->id,
                                .run_id = "run-" + std::to_string(k % 4),
                                .message_id = messages[k % 10].id,
                                .model_requested = "m",
                                .model_actual = "m"};
      // Tokens run from 10 to 29 and costs from 0.00 to 0.19, which makes 390 tokens and about
      // 1.90 per session. The first event's cost is set to zero, which is not the same as having
      // no cost.
      event.usage.output_tokens = 10 + k;
      event.usage.cost_usd = 0.01 * k;
      // This error goes straight to the stream, since `fail` takes only a StorageError.
      if (auto inserted = store.insert_usage_event(event); !inserted) {
        std::cerr << "store_probe: " << inserted.error() << "\n";
        return 1;
      }
    }
    // Shares `run-0` with the session's usage events 0, 4, 8, 12 and 16, so that run has both
    // usage and a tool call.
    store.record_tool_activity(storage::ToolCallRecord{.id = "call-" + std::to_string(s),
                                                       .session_id = session->id,
                                                       .run_id = "run-0",
                                                       .tool = "shell_exec",
                                                       .args = {{"command", "ls"}},
                                                       .decision = "allow",
                                                       .result_summary = "ok"});
  }
  // The running totals of a month and of a session, as a budget check and a summary leave them.
  for (const storage::UsageFilter& filter :
       {storage::UsageFilter{.since = day}, storage::UsageFilter{.session_id = "no-such-session"}}) {
    // Only success counts here and the totals are dropped; the second filter names a made-up
    // session, and a failure there ends the run as well.
    if (auto totals = store.query_usage_totals(filter); !totals) {
      std::cerr << "store_probe: " << totals.error() << "\n";
      return 1;
    }
  }
  if (auto saved = store.save_setting("app_settings", tolvar::records::AppSettings::defaults("/tmp/ws"));
      !saved)
    return fail(saved.error());
  if (auto saved = store.save_setting("learned_caps", tolvar::records::LearnedCapsMap{}); !saved)
    return fail(saved.error());
  tolvar::records::OpenRouterCache catalog{.fetched_at = day,
                                           .models = {tolvar::records::ModelInfo{.id = "a/b"}}};
  if (auto saved = store.save_price_catalog(catalog); !saved) return fail(saved.error());
  return 0;
}

// Line breaks in the SQL become spaces, because the output format gives each statement one line. A
// statement with a `--` comment would not survive this: the comment would swallow the rest of the
// joined line.
void print(std::string_view label, std::string_view sql) {
  std::string line(sql);
  for (char& c : line)
    if (c == '\n') c = ' ';
  std::cout << label << "\t" << line << "\n";
}

// Opens no database: the texts come from the store's constants and from its query builder, called
// with different filter fields set.
int statements() {
  using storage::build_usage_totals_query;
  using storage::UsageFilter;
  const auto since = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1};
  print("load_messages", storage::sql::kLoadMessages);
  print("load_message_page", storage::sql::kLoadMessagePage);
  print("load_messages_after", storage::sql::kLoadMessagesAfter);
  print("query_sessions", storage::sql::kQuerySessions);
  print("last_sequence", storage::sql::kLastSequence);
  print("message_sequence", storage::sql::kMessageSequence);
  print("shift_sequences", storage::sql::kShiftSequences);
  print("totals_session", build_usage_totals_query(UsageFilter{.session_id = "s"}).sql);
  print("totals_session_provider",
        build_usage_totals_query(
            UsageFilter{.session_id = "s", .provider = tolvar::records::ProviderId::OpenAI})
            .sql);
  print("totals_message", build_usage_totals_query(UsageFilter{.message_id = "m"}).sql);
  print("totals_since", build_usage_totals_query(UsageFilter{.since = since}).sql);
  print("totals_run", build_usage_totals_query(UsageFilter{.run_id = "r"}).sql);
  // Both ends set, 24 hours apart: from March 1 to March 2, midnight to midnight UTC.
  print("totals_window", build_usage_totals_query(UsageFilter{.since = since, .until = since + 24h}).sql);
  print("totals_since_provider",
        build_usage_totals_query(UsageFilter{.since = since, .provider = tolvar::records::ProviderId::OpenAI})
            .sql);
  print("recent_output_tokens", storage::sql::kRecentOutputTokens);
  print("daily_costs", storage::sql::kDailyCosts);
  return 0;
}

}  // namespace

// Exit codes: 0 for success, 1 for a failed step, 2 for a wrong call. The argument count must
// match exactly, so `statements` with an extra argument gets the usage line.
int main(int argc, char** argv) {
  // Without arguments the command is empty, matches neither name and falls through to the usage
  // line.
  std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "create" && argc == 3) return create(argv[2]);
  if (command == "statements" && argc == 2) return statements();
  std::cerr << "usage: store_probe create DB | store_probe statements\n";
  return 2;
}
