// The local store against the sqlite3 command-line program.
//
// For each table size (10,000 and 100,000 rows in messages, usage events, tool calls and audit rows) a
// database is filled, then each store operation is timed in batches, and the same statements (the
// store's own texts from storage/statements.h, with the values written in as literals) are run by the
// sqlite3 program on the same database in the same run. The program's start-up (opening the database
// and reading its schema) is measured separately and subtracted. Counters: store_ms and cli_ms per
// batch, and ratio = store / sqlite3.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVAR_BUILD_BENCHMARKS=ON
//   cmake --build build/bench --target bench_store && build/bench/bench/bench_store

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/time/rfc3339.h"
#include "bench/sample_messages.h"
#include "records/app_settings.h"
#include "storage/local_store.h"
#include "storage/sqlite_connection.h"
#include "storage/statements.h"
#include "storage/stored_json.h"
#include "storage/usage_totals_query.h"

// Fills one temporary database per table size and builds a list of operations over it, each a pair
// of closures: one calls the store, the other writes the script that gives the sqlite3 program the
// same work. main registers a Google Benchmark for each operation and size, and time_operation
// runs the store closure in the library's loop, then the script in a child process, against the
// same file. Operations run in the order they are listed, so the rows one adds are seen by those
// after it. The benchmarks hold plain pointers to the databases and the lists, which therefore
// have to outlive the run.
extern char** environ;

namespace {

namespace storage = tolvar::storage;
namespace records = tolvar::records;
namespace part = tolvar::records::part;
namespace sql = tolvar::storage::sql;
using Clock = std::chrono::steady_clock;
using tolvar::base::time::UtcInstant;
using namespace std::chrono_literals;
using tolvar::bench::sample_message;

// Also fixes the number of sessions: 10,000 rows make 100 of them, 100,000 rows make 1,000. A
// table size below 100 would give no session at all and a modulo by zero in sample_event.
constexpr std::size_t kMessagesPerSession = 100;
// These messages come on top of the table size, so at 10,000 rows the messages table starts with
// 11,000.
constexpr std::size_t kLongSession = 1000;
// The filled usage events begin at this instant, and the day, month and daily cost queries count
// from it too, so they find rows whatever the date of the run.
const UtcInstant kStart = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};

// --- SQL with literal values -------------------------------------------------------------------------

using Literal = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// Writes one value as SQL source. A null pointer becomes NULL, and a string is put in single
// quotes: it's becomes 'it''s'.
std::string literal_text(const Literal& value) {
  if (std::holds_alternative<std::nullptr_t>(value)) return "NULL";
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  // Seventeen significant digits are enough to read back exactly the same double, so the program
  // stores the value that the store would bind.
  if (const auto* d = std::get_if<double>(&value)) return fmt::format("{:.17g}", *d);
  std::string out = "'";
  for (char c : std::get<std::string>(value)) {
    out += c;
    // SQL escapes a quote inside a string by doubling it; a single one would end the literal early
    // and break the rest of the script.
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

/// The statement with ?1, ?2, ... replaced by the values, as the sqlite3 program is given it.
std::string with_literals(std::string_view statement, const std::vector<Literal>& values) {
  // Copies the statement character by character and swaps in a value at each question mark. Line
  // breaks of the statement become spaces, while those inside a value are kept. The text must
  // therefore hold no -- comment, which would swallow the rest of the joined line, and no question
  // mark other than a numbered parameter.
  std::string out;
  for (std::size_t i = 0; i < statement.size(); ++i) {
    if (statement[i] != '?') {
      out += statement[i] == '\n' ? ' ' : statement[i];
      continue;
    }
    std::size_t end = i + 1;
    while (end < statement.size() && std::isdigit(static_cast<unsigned char>(statement[end])))
      ++end;
    // Parameters count from 1 and the vector from 0: for ?12 the digits give 12 and the value is
    // values[11]. The whole number is read first, so ?12 is not taken for ?1 followed by a 2. A
    // question mark without digits makes stoul throw, and a number beyond the values makes at()
    // throw.
    std::size_t index = std::stoul(std::string(statement.substr(i + 1, end - i - 1)));
    out += literal_text(values.at(index - 1));
    // Steps back by one because the loop's own increment then lands on the first character after
    // the digits.
    i = end - 1;
  }
  return out + ";\n";
}

// Copies the characters, so the literal stays valid when the caller passes a temporary string.
Literal text(std::string_view s) {
  return std::string(s);
}
// Settles the variant on its integer alternative, whatever integer type the caller has.
Literal integer(std::int64_t i) {
  return i;
}
// An empty optional becomes SQL NULL, not an empty string. The value type has to convert to
// std::string.
template <typename T>
Literal optional_text(const std::optional<T>& value) {
  if (!value) return nullptr;
  return std::string(*value);
}

// --- The data set -------------------------------------------------------------------------------------

std::string session_id(std::size_t s) {
  // The append operation writes out "session-000000" by hand, which is what this gives for 0; a
  // change of the padding has to be made there as well.
  return fmt::format("session-{:06}", s);
}
// There is one run for every ten rows, so run numbers stay below rows / 10.
std::string run_id(std::size_t r) {
  return fmt::format("run-{:07}", r);
}

// The event depends on nothing but its arguments, so the store and the program can be given equal
// rows that differ in the id prefix alone. The time step is 30 days divided by rows: with 10,000
// rows it is 259.2 seconds, and the product before the division stays far within 64 bits.
storage::UsageEvent sample_event(std::size_t k, std::size_t rows, const std::string& prefix) {
  storage::UsageEvent e;
  e.id = fmt::format("{}-{:08}", prefix, k);
  // Spread over the 30 days before kStart + 30 days.
  e.ts = kStart + std::chrono::milliseconds(static_cast<std::int64_t>(k) * (30LL * 86400 * 1000) /
                                            static_cast<std::int64_t>(rows));
  // Events go round the sessions in turn, so neighbouring rows belong to different sessions. With
  // 10,000 rows, event 101 falls in session 1 and run 101; each session gets 100 of the filled
  // events and each run 10.
  e.session_id = session_id(k % (rows / kMessagesPerSession));
  e.run_id = run_id(k % (rows / 10));
  // The same form as the ids fill gives its messages, so event k names a message that exists as
  // long as k is below the table size.
  e.message_id = fmt::format("msg-{:08}", k);
  e.provider = static_cast<records::ProviderId>(k % 5);
  e.model_requested = "openai/gpt-4o";
  e.model_actual = "openai/gpt-4o-2024-08-06";
  // The remainders vary the figures without a random generator. Every seventh event has no cost at
  // all, so sums meet NULL as well as numbers: event 7 has none, event 8 costs 0.008 and event 11
  // costs 0.
  e.usage = records::NormalizedUsage{
      .input_tokens = 1000 + k % 97,
      .cached_input_tokens = k % 13,
      .output_tokens = 100 + k % 31,
      .image_count = static_cast<std::uint32_t>(k % 2),
      .cost_usd = k % 7 == 0 ? std::nullopt : std::optional<double>(0.001 * (k % 11)),
      .cost_source = static_cast<records::CostSource>(k % 5)};
  return e;
}

// The order is that of the parameters of kInsertUsageEvent: element 0 is ?1 and element 18 is ?19.
// fill binds these values and the script writes them as literals, so a change of the statement's
// parameters has to be followed here.
std::vector<Literal> usage_event_values(const storage::UsageEvent& e) {
  const auto& u = e.usage;
  std::vector<Literal> values = {text(e.id),
                                 text(tolvar::base::time::to_rfc3339_utc(e.ts)),
                                 integer(storage::unix_millis(e.ts)),
                                 text(e.session_id),
                                 text(e.run_id),
                                 optional_text(e.message_id),
                                 text(storage::enum_text(e.provider)),
                                 text(e.model_requested),
                                 text(e.model_actual),
                                 integer(static_cast<std::int64_t>(u.input_tokens)),
                                 integer(static_cast<std::int64_t>(u.cached_input_tokens)),
                                 integer(static_cast<std::int64_t>(u.cache_write_5m_tokens)),
                                 integer(static_cast<std::int64_t>(u.cache_write_1h_tokens)),
                                 integer(static_cast<std::int64_t>(u.output_tokens)),
                                 integer(static_cast<std::int64_t>(u.reasoning_tokens)),
                                 integer(u.image_count),
                                 nullptr,
                                 text(storage::enum_text(u.cost_source)),
                                 optional_text(e.fallback_reason)};
  // Element 16 is ?17, the cost, held as NULL in the list until here. Inserting a value before it
  // in the list would move this index.
  if (u.cost_usd) values[16] = *u.cost_usd;
  return values;
}

// Tool calls are spread over sessions and runs by the same remainders as the usage events. The
// duration has to stay set, because fill and the script builder dereference it without a test.
storage::ToolCallRecord sample_tool_call(std::size_t k, std::size_t rows, const std::string& prefix) {
  return storage::ToolCallRecord{.id = fmt::format("{}-{:08}", prefix, k),
                                 .session_id = session_id(k % (rows / kMessagesPerSession)),
                                 .run_id = run_id(k % (rows / 10)),
                                 .tool = "shell_exec",
                                 .args = {{"command", fmt::format("ls -la dir{}", k)}, {"timeout_ms", 30000}},
                                 .risk = "execute",
                                 .decision = "allow",
                                 .decided_by = "policy",
                                 .duration_ms = 12,
                                 .result_summary = "exit 0, 12 lines",
                                 .is_error = false};
}

/// A raw connection for filling the database fast: one transaction, the store's statements.
void fill(const std::filesystem::path& path, std::size_t rows) {
  // Works on a connection of its own and only inserts, so the tables have to exist already: main
  // opens the store on this path first.
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA foreign_keys = ON; BEGIN", nullptr, nullptr, nullptr);
  // Prepares, binds, runs and finalizes one statement; values[0] goes to ?1, values[1] to ?2 and
  // so on. SQLITE_TRANSIENT makes SQLite take its own copy of each string.
  auto run = [&](std::string_view statement, const std::vector<Literal>& values) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, statement.data(), static_cast<int>(statement.size()), &stmt, nullptr);
    for (std::size_t i = 0; i < values.size(); ++i) {
      int index = static_cast<int>(i) + 1;
      const Literal& v = values[i];
      if (const auto* s = std::get_if<std::string>(&v))
        sqlite3_bind_text(stmt, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      else if (const auto* n = std::get_if<std::int64_t>(&v))
        sqlite3_bind_int64(stmt, index, *n);
      else if (const auto* d = std::get_if<double>(&v))
        sqlite3_bind_double(stmt, index, *d);
      else
        sqlite3_bind_null(stmt, index);
    }
    // An insert that succeeds ends in SQLITE_DONE at once. A failed one is reported and the
    // filling goes on, so a message here means the database has fewer rows than its label says.
    if (sqlite3_step(stmt) != SQLITE_DONE) std::cerr << "fill: " << sqlite3_errmsg(db) << "\n";
    // SQLite refuses to close a connection while it still has unfinalized statements.
    sqlite3_finalize(stmt);
  };
  const std::string time = tolvar::base::time::to_rfc3339_utc(kStart);
  // Sessions are inserted before the messages, events and tool calls that name them, since foreign
  // keys are enforced on this connection.
  std::size_t sessions = rows / kMessagesPerSession;
  for (std::size_t s = 0; s < sessions; ++s)
    run(sql::kInsertSession, {text(session_id(s)), text("chat"), text(time)});
  // Messages lie in blocks, unlike the usage events: message 250 goes to session 2 with sequence
  // number 51. Each ordinary session thus holds the numbers 1 to 100 without a gap.
  for (std::size_t k = 0; k < rows; ++k) {
    records::Message m = sample_message(k, "msg");
    run(sql::kUpsertMessage, {text(m.id), text(session_id(k / kMessagesPerSession)),
                              integer(static_cast<std::int64_t>(k % kMessagesPerSession + 1)),
                              text(storage::enum_text(m.role)), text(storage::message_json(m)), text(time)});
  }
  // One long conversation besides the ordinary ones.
  run(sql::kInsertSession, {text("session-long"), text("long"), text(time)});
  for (std::size_t k = 0; k < kLongSession; ++k) {
    // The prefix of its own matters: with "msg" the ids would be those of the ordinary messages,
    // and the upsert would meet rows that are already there.
    records::Message m = sample_message(k, "long");
    run(sql::kUpsertMessage, {text(m.id), text("session-long"), integer(static_cast<std::int64_t>(k + 1)),
                              text(storage::enum_text(m.role)), text(storage::message_json(m)), text(time)});
  }
  // The update operation later rewrites u-00000000 to u-00000049, so this prefix and the padding
  // of the ids are relied on there.
  for (std::size_t k = 0; k < rows; ++k)
    run(sql::kInsertUsageEvent, usage_event_values(sample_event(k, rows, "u")));
  for (std::size_t k = 0; k < rows; ++k) {
    storage::ToolCallRecord r = sample_tool_call(k, rows, "c");
    run(sql::kInsertToolCall, {text(r.id), text(r.session_id), text(r.run_id), text(r.tool),
                               text(tolvar::base::json::to_json(r.args)), optional_text(r.risk),
                               text(r.decision), optional_text(r.decided_by), integer(*r.duration_ms),
                               text(r.result_summary), integer(0), text(time)});
    // One audit row for each tool call. The JSON is joined by hand, which works because the ids
    // consist of letters, digits and hyphens and need no escaping.
    run(sql::kInsertAudit, {text(time), text(r.run_id), text("tool_call"), text(r.tool),
                            text(R"({"by":"policy","call_id":")" + r.id +
                                 R"(","decision":"allow","error":false,"summary":"exit 0, 12 lines"})")});
  }
  // Gives the load_setting operations a row to read even when a filter on the command line leaves
  // save_setting out.
  run(sql::kSaveSetting,
      {text("app_settings"),
       text(records::write_app_settings(records::AppSettings::defaults("/home/user/TolvarAgent")))});
  // Closing without the commit would roll the whole filling back, and the store's connection would
  // find the tables empty.
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// --- The sqlite3 program ----------------------------------------------------------------------------

/// Wall time of `sqlite3 -batch DB < script > /dev/null`, in milliseconds.
double run_sqlite3(const std::filesystem::path& db, const std::filesystem::path& script) {
  // The redirections are set up as spawn actions, with no shell in between whose start would be
  // part of the time. Standard error is left alone, so the program's own messages reach the
  // terminal.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, script.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // argv needs a writable char pointer, and this string keeps the path alive until the program has
  // been started.
  std::string db_text = db.string();
  char* argv[] = {const_cast<char*>("sqlite3"), const_cast<char*>("-batch"), db_text.data(), nullptr};
  // The clock covers the start of the process, the whole script and the exit; time_operation takes
  // off the share of the start-up.
  auto start = Clock::now();
  pid_t pid = -1;
  int status = 0;
  if (posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ) == 0) waitpid(pid, &status, 0);
  auto elapsed = Clock::now() - start;
  posix_spawn_file_actions_destroy(&actions);
  // A failure is only reported and the time is still returned, so figures that follow this message
  // do not measure the full work.
  if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::cerr << "sqlite3 failed on " << script << "\n";
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

// The connection settings the store uses, so that the program does the same work (foreign keys).
constexpr std::string_view kCliPrologue = "PRAGMA foreign_keys = ON;\nPRAGMA busy_timeout = 5000;\n";

// --- Operations ----------------------------------------------------------------------------------------

struct Operation {
  // Joined with the table size to name the benchmark, as in append_message/10000.
  std::string name;
  // Only shown in the label. The closures repeat the work by a count of their own, so the two have
  // to be changed together or the label misstates the batch.
  int batch;  // operations per timed batch
  /// Runs one batch through the store; `round` makes written ids unique.
  std::function<void(storage::LocalStore&, int round)> store;
  /// The same statements for the sqlite3 program.
  std::function<std::string(int round)> cli;
};

// One filled database with its ways in: the path for the sqlite3 program, the store for the
// operations, and a connection for the bare reads. It is kept on the heap because operations and
// benchmarks hold pointers into it.
struct Database {
  std::size_t rows = 0;
  std::filesystem::path path;
  std::shared_ptr<storage::LocalStore> store;
  /// A second connection through the store's statement layer, for timing reads without decoding.
  std::unique_ptr<storage::Connection> rows_only;
  // Milliseconds, measured once by main after the filling and taken off each timed run of the
  // program on this database.
  double cli_startup_ms = 0;
};

/// Runs `statement` with one text parameter through the store's statement layer and reads every
/// column of every row as text, decoding nothing: the SQL share of a read.
void read_rows(storage::Connection& connection, std::string_view statement,
               std::optional<std::string> parameter) {
  // An absent parameter binds nothing, and the loop ends at the last row or at an error.
  auto prepared = storage::Statement::prepare(connection, statement);
  if (!prepared) {
    std::cerr << prepared.error().text() << "\n";
    return;
  }
  if (parameter && !prepared->bind_all(*parameter)) std::cerr << "bind failed\n";
  while (true) {
    auto row = prepared->step();
    if (!row || !*row) break;
    auto value = prepared->text(0);
    // Nothing uses the value, so without this the compiler could drop the work of reading it.
    benchmark::DoNotOptimize(value);
  }
}

// The order of the list is the order of the run. append_message comes first and makes session 0
// longer, and the inserted usage events are in the table before the totals are taken. The closures
// copy what they need, except the connection, which they reach by pointer into db.
std::vector<Operation> operations(const Database& db) {
  const std::size_t rows = db.rows;
  const std::size_t sessions = rows / kMessagesPerSession;
  std::vector<Operation> ops;
  auto check = [](bool ok, std::string_view what) {
    if (!ok) std::cerr << what << " failed\n";
  };

  // append_message: one message per call, each call its own transaction (as a run appends them).
  ops.push_back(Operation{
      "append_message", 50,
      [](storage::LocalStore& store, int round) {
        // A span of one message makes 50 separate calls out of the batch. The round in the prefix
        // gives new ids each time; repeated ids would turn the inserts into updates.
        for (int k = 0; k < 50; ++k) {
          records::Message m = sample_message(static_cast<std::size_t>(k), fmt::format("store-{}", round));
          bool ok = store.append_message("session-000000", std::span(&m, 1)).has_value();
          if (!ok) std::cerr << "append failed\n";
        }
      },
      [path = db.path](int round) {
        // The statements the store runs, in its order, with the sequence number it would read.
        sqlite3* raw = nullptr;
        // A script cannot carry the result of one statement into the next, so the highest sequence
        // number is looked up while the script is built, outside the timed part. If it is 100, the
        // batch writes 101 to 150. The number stays right because nothing else writes between this
        // lookup and the run of the script.
        sqlite3_open(path.c_str(), &raw);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(raw,
                           "SELECT COALESCE(MAX(seq), 0) FROM messages WHERE session_id = 'session-000000'",
                           -1, &stmt, nullptr);
        sqlite3_step(stmt);
        std::int64_t seq = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        // Closed before the program starts, so this connection can hold no lock in its way.
        sqlite3_close(raw);
        std::string script;
        const std::string time = tolvar::base::time::to_rfc3339_utc(std::chrono::system_clock::now());
        for (int k = 0; k < 50; ++k) {
          records::Message m = sample_message(static_cast<std::size_t>(k), fmt::format("cli-{}", round));
          script += "BEGIN IMMEDIATE;\n";
          // Its result is not used, as the numbers are already written out; it stays in the script
          // so that the program does the lookup too.
          script += with_literals(sql::kLastSequence, {text("session-000000")});
          script += with_literals(sql::kUpsertMessage, {text(m.id), text("session-000000"), integer(++seq),
                                                        text(storage::enum_text(m.role)),
                                                        text(storage::message_json(m)), text(time)});
          script += with_literals(sql::kTouchSession, {text("session-000000"), text(time)});
          script += "COMMIT;\n";
        }
        return script;
      }});

  // Builds a pair of closures that read whole sessions. session_of names the session for the k-th
  // read, and both sides call it, so they read the same ones.
  auto load = [&](std::string name, int batch, std::function<std::string(int)> session_of) {
    ops.push_back(Operation{name, batch,
                            [=](storage::LocalStore& store, int) {
                              for (int k = 0; k < batch; ++k) {
                                auto messages = store.load_messages(session_of(k));
                                // An empty result counts as a failure, since a wrong session id
                                // would otherwise give a very fast and meaningless time.
                                if (!messages || messages->empty()) std::cerr << "load failed\n";
                                benchmark::DoNotOptimize(messages);
                              }
                            },
                            [=](int) {
                              std::string script;
                              for (int k = 0; k < batch; ++k)
                                script += with_literals(sql::kLoadMessages, {text(session_of(k))});
                              return script;
                            }});
  };
  // Session 0 is left out because append_message has made it longer than 100 messages. With 100
  // sessions, k from 0 to 49 gives sessions 1 to 50.
  load("load_messages_100", 50,
       [sessions](int k) { return session_id(1 + static_cast<std::size_t>(k) % (sessions - 1)); });
  // Five reads of 1,000 messages and the 50 reads of 100 above both come to 5,000 messages, so the
  // two batches can be compared.
  load("load_messages_1000", 5, [](int) { return std::string("session-long"); });

  // The same reads without decoding the JSON: what the store's SQL path costs next to the program.
  auto rows_only = [&](std::string name, int batch, std::string_view statement,
                       std::function<std::optional<std::string>(int)> parameter_of) {
    // The closure keeps the plain pointer, so the Database has to outlive the operations. The
    // store passed to it is not used.
    storage::Connection* connection = db.rows_only.get();
    ops.push_back(Operation{name, batch,
                            [=](storage::LocalStore&, int) {
                              for (int k = 0; k < batch; ++k)
                                read_rows(*connection, statement, parameter_of(k));
                            },
                            [=](int) {
                              std::string script;
                              for (int k = 0; k < batch; ++k) {
                                auto parameter = parameter_of(k);
                                script += parameter ? with_literals(statement, {text(*parameter)})
                                                    : with_literals(statement, {});
                              }
                              return script;
                            }});
  };
  // The same sessions as load_messages_100, so the gap between the two figures is what the store
  // adds to the bare read, decoding included.
  rows_only("load_messages_100_rows_only", 50, sql::kLoadMessages, [sessions](int k) {
    return std::optional(session_id(1 + static_cast<std::size_t>(k) % (sessions - 1)));
  });
  rows_only("load_messages_1000_rows_only", 5, sql::kLoadMessages,
            [](int) { return std::optional<std::string>("session-long"); });
  rows_only("load_setting_rows_only", 100, sql::kLoadSetting,
            [](int) { return std::optional<std::string>("app_settings"); });

  // The cost can follow the number of sessions: there are 101 at 10,000 rows and 1,001 at 100,000,
  // the long one included.
  ops.push_back(Operation{"query_sessions", 10,
                          [check](storage::LocalStore& store, int) {
                            for (int k = 0; k < 10; ++k)
                              check(store.query_sessions().has_value(), "query_sessions");
                          },
                          [](int) {
                            std::string script;
                            for (int k = 0; k < 10; ++k)
                              script += with_literals(sql::kQuerySessionsInOrder, {});
                            return script;
                          }});

  ops.push_back(
      Operation{"insert_usage_event", 50,
                [rows](storage::LocalStore& store, int round) {
                  // Both sides insert the first 50 sample events under new ids, so these rows
                  // gather at the start of the period: with 10,000 rows, event 49 lies about 3.5
                  // hours after kStart.
                  for (int k = 0; k < 50; ++k) {
                    bool ok = store
                                  .insert_usage_event(sample_event(static_cast<std::size_t>(k), rows,
                                                                   fmt::format("store-{}", round)))
                                  .has_value();
                    if (!ok) std::cerr << "insert failed\n";
                  }
                },
                [rows](int round) {
                  // The script has no BEGIN, so the program commits each insert on its own and a
                  // batch is 50 transactions.
                  std::string script;
                  for (int k = 0; k < 50; ++k)
                    script += with_literals(sql::kInsertUsageEvent,
                                            usage_event_values(sample_event(static_cast<std::size_t>(k), rows,
                                                                            fmt::format("cli-{}", round))));
                  return script;
                }});

  ops.push_back(Operation{
      "update_usage_event", 50,
      [](storage::LocalStore& store, int) {
        records::NormalizedUsage reported{.input_tokens = 5,
                                          .output_tokens = 6,
                                          .cost_usd = 0.01,
                                          .cost_source = records::CostSource::ProviderReported};
        // Rewrites the same 50 filled events with the same figures in each round, so the table
        // does not grow. A result of false, meaning no change, counts as a failure too.
        for (int k = 0; k < 50; ++k) {
          auto changed = store.update_usage_event(fmt::format("u-{:08}", k), reported);
          if (!changed || !*changed) std::cerr << "update failed\n";
        }
      },
      [](int) {
        // The literals repeat the figures of the store's side by hand: 5 input tokens, 6 output
        // tokens and a cost of 0.01, with zeros for the counts left unset there. A change on one
        // side has to be made on the other.
        std::string script;
        for (int k = 0; k < 50; ++k)
          script +=
              with_literals(sql::kUpdateUsageEvent,
                            {text(fmt::format("u-{:08}", k)), integer(5), integer(0), integer(0), integer(0),
                             integer(6), integer(0), Literal(0.01), text("provider_reported")});
        return script;
      }});

  // Makes a totals operation from a filter for the k-th query; both sides ask for the same filter.
  auto totals = [&](std::string name, int batch, std::function<storage::UsageFilter(int)> filter_of) {
    ops.push_back(Operation{
        name, batch,
        [=](storage::LocalStore& store, int) {
          for (int k = 0; k < batch; ++k) {
            auto sums = store.query_usage_totals(filter_of(k));
            if (!sums) std::cerr << "totals failed\n";
            benchmark::DoNotOptimize(sums);
          }
        },
        [=](int) {
          std::string script;
          for (int k = 0; k < batch; ++k) {
            // The text depends on which filter fields are set, so it comes from the query builder
            // and not from a constant. Its parameters are strings or 64-bit integers, turned into
            // literals below.
            storage::UsageTotalsQuery query = storage::build_usage_totals_query(filter_of(k));
            std::vector<Literal> values;
            for (const auto& p : query.params)
              values.push_back(std::holds_alternative<std::string>(p) ? Literal(std::get<std::string>(p))
                                                                      : Literal(std::get<std::int64_t>(p)));
            script += with_literals(query.sql, values);
          }
          return script;
        }});
  };
  // With 10,000 rows the batch asks once for each of the 100 sessions; with 100,000 it asks for
  // the first 100 of 1,000.
  totals("usage_totals_session", 100, [sessions](int k) {
    return storage::UsageFilter{.session_id = session_id(static_cast<std::size_t>(k) % sessions)};
  });
  totals("usage_totals_run", 100, [rows](int k) {
    return storage::UsageFilter{.run_id = run_id(static_cast<std::size_t>(k) % (rows / 10))};
  });
  totals("usage_totals_day", 20, [](int k) {
    // Whole days from kStart: k = 3 asks for 4 January 00:00 to 5 January 00:00. The remainder
    // keeps the day within the 30 that hold filled events, should the batch grow beyond them.
    UtcInstant day = kStart + std::chrono::days(k % 30);
    return storage::UsageFilter{.since = day, .until = day + 24h};
  });
  // No end is set, and since the sample events do not lie before kStart, only the provider narrows
  // the choice.
  totals("usage_totals_month_provider", 5,
         [](int) { return storage::UsageFilter{.since = kStart, .provider = records::ProviderId::OpenAI}; });

  ops.push_back(Operation{"recent_output_tokens", 100,
                          [](storage::LocalStore& store, int) {
                            for (int k = 0; k < 100; ++k) {
                              auto tokens = store.recent_output_tokens(20);
                              // Exactly 20 values are expected, so a table with fewer fitting rows
                              // would be reported.
                              if (!tokens || tokens->size() != 20) std::cerr << "recent failed\n";
                            }
                          },
                          [](int) {
                            std::string script;
                            for (int k = 0; k < 100; ++k)
                              script += with_literals(sql::kRecentOutputTokens, {integer(20)});
                            return script;
                          }});

  ops.push_back(Operation{"query_daily_costs", 5,
                          [](storage::LocalStore& store, int) {
                            for (int k = 0; k < 5; ++k) {
                              auto days = store.query_daily_costs(kStart);
                              // The filled events reach into each of the 30 days, so fewer entries
                              // mean that days are missing from the result.
                              if (!days || days->size() < 30) std::cerr << "daily costs failed\n";
                            }
                          },
                          [](int) {
                            std::string script;
                            for (int k = 0; k < 5; ++k)
                              script +=
                                  with_literals(sql::kDailyCosts, {integer(storage::unix_millis(kStart))});
                            return script;
                          }});

  ops.push_back(Operation{
      "record_tool_activity", 50,
      [rows](storage::LocalStore& store, int round) {
        for (int k = 0; k < 50; ++k)
          store.record_tool_activity(
              sample_tool_call(static_cast<std::size_t>(k), rows, fmt::format("store-{}", round)));
      },
      [rows](int round) {
        std::string script;
        const std::string time = tolvar::base::time::to_rfc3339_utc(std::chrono::system_clock::now());
        for (int k = 0; k < 50; ++k) {
          storage::ToolCallRecord r =
              sample_tool_call(static_cast<std::size_t>(k), rows, fmt::format("cli-{}", round));
          // The lookup of the id is part of the work being compared. Its output goes to /dev/null
          // and decides nothing in the script.
          script += with_literals(sql::kToolCallIdUse, {text(r.id)});
          script += with_literals(sql::kInsertToolCall,
                                  {text(r.id), text(r.session_id), text(r.run_id), text(r.tool),
                                   text(tolvar::base::json::to_json(r.args)), optional_text(r.risk),
                                   text(r.decision), optional_text(r.decided_by), integer(*r.duration_ms),
                                   text(r.result_summary), integer(0), text(time)});
          script +=
              with_literals(sql::kInsertAudit,
                            {text(time), text(r.run_id), text("tool_call"), text(r.tool),
                             text(R"({"by":"policy","call_id":")" + r.id +
                                  R"(","decision":"allow","error":false,"summary":"exit 0, 12 lines"})")});
        }
        return script;
      }});

  // The same settings fill has stored, so saving them replaces the row with equal content and
  // load_setting reads the same text whether or not this operation ran before it.
  const records::AppSettings settings = records::AppSettings::defaults("/home/user/TolvarAgent");
  ops.push_back(Operation{"save_setting", 50,
                          [settings](storage::LocalStore& store, int) {
                            for (int k = 0; k < 50; ++k) {
                              bool ok = store.save_setting("app_settings", settings).has_value();
                              if (!ok) std::cerr << "save failed\n";
                            }
                          },
                          [settings](int) {
                            std::string script;
                            for (int k = 0; k < 50; ++k)
                              script += with_literals(
                                  sql::kSaveSetting,
                                  {text("app_settings"), text(records::write_app_settings(settings))});
                            return script;
                          }});
  ops.push_back(Operation{"load_setting", 100,
                          [](storage::LocalStore& store, int) {
                            for (int k = 0; k < 100; ++k) {
                              auto loaded = store.load_setting<records::AppSettings>("app_settings");
                              // The first test catches an error, the second a setting that is
                              // absent.
                              if (!loaded || !*loaded) std::cerr << "load setting failed\n";
                            }
                          },
                          [](int) {
                            std::string script;
                            for (int k = 0; k < 100; ++k)
                              script += with_literals(sql::kLoadSetting, {text("app_settings")});
                            return script;
                          }});
  return ops;
}

/// Times one batch of `op` through the store (Google Benchmark's loop) and through sqlite3 (best of 3,
/// start-up subtracted) and reports both.
void time_operation(benchmark::State& state, Database* db, const Operation* op,
                    const std::filesystem::path& folder) {
  // Static, so it is shared by all operations and both table sizes and does not repeat within a
  // run. Google Benchmark may call this function several times to find a fitting number of
  // iterations; a counter starting anew on each call would write ids that are already taken.
  static int round = 0;
  double store_ms = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    op->store(*db->store, ++round);
    store_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  // The store's figure is the mean over the iterations, while the program's below is the best of
  // its three runs.
  store_ms /= static_cast<double>(state.iterations());

  double cli_ms = 1e300;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto script = folder / "script.sql";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the program opens it. Each attempt has a new round and with it new ids, and building
    // the script stays outside the timed part.
    std::ofstream(script) << kCliPrologue << op->cli(++round);
    cli_ms = std::min(cli_ms, run_sqlite3(db->path, script) - db->cli_startup_ms);
  }
  state.counters["store_ms"] = store_ms;
  state.counters["cli_ms"] = cli_ms;
  // Above 1 the store is slower. With a program run of 9 ms, a start-up of 5 ms and a store batch
  // of 6 ms, cli_ms is 4 and the ratio 1.5.
  state.counters["ratio"] = store_ms / cli_ms;
  state.SetLabel(fmt::format("{} rows, {} per batch", db->rows, op->batch));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvar-store-bench-XXXXXX").string();
  // mkdtemp replaces the six X in place, so the string has to be writable and holds the real path
  // only after this call.
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path folder = pattern;

  // The vectors hold pointers so that the databases and the lists keep their addresses when the
  // vectors grow; the registered benchmarks refer to them by address.
  std::vector<std::unique_ptr<Database>> databases;
  std::vector<std::unique_ptr<std::vector<Operation>>> all_ops;
  for (std::size_t rows : {10000u, 100000u}) {
    auto db = std::make_unique<Database>();
    db->rows = rows;
    db->path = folder / fmt::format("rows-{}", rows) / "tolvar-agent.db";
    // Opening the store comes first because fill creates no tables.
    auto opened = storage::open_store(db->path);
    if (!opened) {
      std::cerr << opened.error().text() << "\n";
      return 1;
    }
    fill(db->path, rows);
    db->store = std::move(*opened);
    // NOMUTEX leaves out SQLite's lock on the connection, so only one thread at a time may use it.
    auto connection =
        storage::Connection::open(db->path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!connection) {
      std::cerr << connection.error().text() << "\n";
      return 1;
    }
    db->rows_only = std::make_unique<storage::Connection>(std::move(*connection));
    // The program's own cost: start, open the database, read its schema, set the pragmas.
    auto empty = folder / "empty.sql";
    std::ofstream(empty) << kCliPrologue << "SELECT COUNT(*) FROM settings;\n";
    double startup = 1e300;
    // The fastest of five runs is the one least disturbed by other load. A figure that is too high
    // would be taken off each measurement and flatter the program.
    for (int k = 0; k < 5; ++k)
      startup = std::min(startup, run_sqlite3(db->path, empty));
    db->cli_startup_ms = startup;
    std::cerr << fmt::format("{} rows: filled; sqlite3 start-up {:.2f} ms\n", rows, startup);

    // Called once rows, path and connection are set, since the closures copy these while the list
    // is built.
    all_ops.push_back(std::make_unique<std::vector<Operation>>(operations(*db)));
    // Taken by reference, as the address of each operation is handed to its benchmark; the list
    // must not change after this.
    for (const Operation& op : *all_ops.back()) {
      benchmark::RegisterBenchmark(fmt::format("{}/{}", op.name, rows).c_str(), time_operation, db.get(), &op,
                                   folder)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.3);
    }
    // Moving the unique_ptr leaves the Database where it is, so the pointer given to the
    // benchmarks stays valid.
    databases.push_back(std::move(db));
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Closes the connections before the files under them are removed.
  databases.clear();
  // With an error code remove_all does not throw, so a folder that cannot be removed does not turn
  // a finished run into a failure.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
