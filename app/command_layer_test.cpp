#include "app/command_layer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/command_services.h"
#include "app/key_commands.h"
#include "app/settings_service.h"
#include "base/json/json.h"
#include "records/app_settings.h"
#include "records/message.h"
#include "testing/app_fixture.h"
#include "testing/held_key_service.h"
#include "testing/loopback_server.h"
#include "testing/matchers.h"
#include "testing/openai_wire.h"
#include "testing/test_database.h"

namespace {

using tolvar::testing::IsOk;
using tolvar::testing::TestApp;
namespace app = tolvar::app;
namespace json = tolvar::base::json;

/// What one call answered, and where.
struct Answer {
  bool handled = false;
  std::optional<app::CommandReply> reply{};
  /// The reply came before dispatch_command returned, on the calling thread.
  bool inline_reply = false;
  std::thread::id reply_thread{};
};

class CommandLayer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_THAT(test.open(), IsOk()); }

  Answer dispatch(std::string name, std::variant<json::Value, app::BytesPayload> args,
                  bool sender_named = true) {
    struct Shared {
      std::mutex mutex;
      std::condition_variable done;
      std::optional<app::CommandReply> reply;
      std::thread::id thread;
    };
    auto shared = std::make_shared<Shared>();
    Answer answer;
    app::CommandCall command{.name = std::move(name), .args = std::move(args), .sender_named = sender_named};
    command.open_channel = [this](std::uint64_t number) {
      opened_channels.push_back(number);
      return std::shared_ptr<app::EventChannel>();
    };
    answer.handled =
        app::dispatch_command(test.state(), std::move(command), [shared](app::CommandReply reply) {
          std::lock_guard lock(shared->mutex);
          shared->reply = std::move(reply);
          shared->thread = std::this_thread::get_id();
          shared->done.notify_all();
        });
    std::unique_lock lock(shared->mutex);
    answer.inline_reply = shared->reply.has_value();
    if (!answer.handled) return answer;
    EXPECT_TRUE(
        shared->done.wait_for(lock, std::chrono::seconds(30), [&] { return shared->reply.has_value(); }));
    answer.reply = shared->reply;
    answer.reply_thread = shared->thread;
    return answer;
  }
  Answer call(std::string name, std::string_view args) {
    return dispatch(std::move(name), json::parse(args).value());
  }

  /// A session holding one message of the user's, "hi" (id "m1"); its id.
  std::string chat_saying_hi() {
    auto session = test.state().store->insert_session("s");
    EXPECT_TRUE(session);
    const tolvar::records::Message message{
        .id = "m1",
        .role = tolvar::records::Role::User,
        .parts = {tolvar::records::Part(tolvar::records::part::Text{"hi"})}};
    EXPECT_TRUE(test.state().store->append_message(session->id, std::span(&message, 1)));
    return session->id;
  }

  TestApp test;
  std::vector<std::uint64_t> opened_channels;
};

std::string missing(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{1}` for command `{0}`: command {0} missing required key {1}", command,
                     key);
}

TEST_F(CommandLayer, TheTableListsTheTwentySevenCommandsWhereTheyRunAndWhereTheyAnswer) {
  std::vector<std::string> inline_names;
  std::vector<std::string> task_names;
  std::vector<std::string> on_reply_channel;
  for (const app::CommandSpec& spec : app::command_table()) {
    (spec.runs == app::CommandRuns::Inline ? inline_names : task_names).emplace_back(spec.name);
    if (spec.answers == app::CommandAnswers::OnReplyChannel) on_reply_channel.emplace_back(spec.name);
  }
  // Those that wait on the network, the key store, a key derivation, the desktop or a write to the
  // database let go of the page's request.
  EXPECT_THAT(on_reply_channel,
              ::testing::ElementsAre("save_settings", "key_status", "set_api_key", "delete_api_key",
                                     "test_connection", "refresh_openrouter_models", "create_session",
                                     "delete_session", "send_message", "usage_summary", "computer_info",
                                     "unlock_vault", "openrouter_key_info"));
  // Nothing inline touches the database: the loop that runs them answers the emergency stop.
  EXPECT_THAT(inline_names, ::testing::ElementsAre("app_info", "get_settings", "list_models", "stop_run",
                                                   "emergency_stop", "resume_after_estop", "respond_approval",
                                                   "pause_run", "resume_run", "vault_status", "watch_runs"));
  // The reads of the database too, answered in their requests all the same: they never wait on a write.
  EXPECT_THAT(task_names,
              ::testing::ElementsAre("save_settings", "key_status", "set_api_key", "delete_api_key",
                                     "test_connection", "refresh_openrouter_models", "list_sessions",
                                     "create_session", "load_session", "delete_session", "send_message",
                                     "usage_summary", "daily_costs", "computer_info", "unlock_vault",
                                     "openrouter_key_info"));
  // Those that wait on a remote service, the runs' launches, those that wait on the database's writer and
  // the pages' short reads count against bounds of their own (and a whole history against another:
  // load_session without a page, LoadSessionsPageReadsAnswerWhileWritesWaitAndWholeHistoriesAreRead).
  std::vector<std::string> network;
  std::vector<std::string> launches;
  std::vector<std::string> writes;
  std::vector<std::string> reads;
  for (const app::CommandSpec& spec : app::command_table()) {
    if (spec.waits == app::LongCommands::Kind::Network) network.emplace_back(spec.name);
    if (spec.waits == app::LongCommands::Kind::Launch) launches.emplace_back(spec.name);
    if (spec.waits == app::LongCommands::Kind::StoreWrite) writes.emplace_back(spec.name);
    if (spec.waits == app::LongCommands::Kind::StoreRead) reads.emplace_back(spec.name);
  }
  EXPECT_THAT(network,
              ::testing::ElementsAre("test_connection", "refresh_openrouter_models", "openrouter_key_info"));
  // Apart from the keys and the vault (SendsUnderALock.LeaveTheKeyAndVaultCommandsAnswering).
  EXPECT_THAT(launches, ::testing::ElementsAre("send_message"));
  EXPECT_THAT(writes,
              ::testing::ElementsAre("save_settings", "create_session", "delete_session", "usage_summary"));
  EXPECT_THAT(reads, ::testing::ElementsAre("list_sessions", "load_session", "daily_costs"));
}

// Every command answers where the table says: inline ones on the calling thread before dispatch
// returns, task ones from a thread of their own, argument failures included.
TEST_F(CommandLayer, InlineCommandsAnswerAtOnceAndTaskCommandsFromTheirTask) {
  for (const app::CommandSpec& spec : app::command_table()) {
    SCOPED_TRACE(spec.name);
    Answer answer = call(std::string(spec.name), "{}");
    ASSERT_TRUE(answer.handled);
    ASSERT_TRUE(answer.reply);
    if (spec.runs == app::CommandRuns::Inline) {
      EXPECT_TRUE(answer.inline_reply);
      EXPECT_EQ(answer.reply_thread, std::this_thread::get_id());
    } else {
      EXPECT_NE(answer.reply_thread, std::this_thread::get_id());
    }
  }
}

TEST_F(CommandLayer, ArgumentsThatDoNotDecodeAreRefusedBeforeTheBody) {
  struct Case {
    std::string_view command;
    std::string args;
    std::string error;
  };
  const Case cases[] = {
      {"save_settings", "{}", missing("save_settings", "settings")},
      {"save_settings", R"({"settings":{}})",
       "invalid args `settings` for command `save_settings`: missing field `providers`"},
      {"set_api_key", R"({"key":"sk-1"})", missing("set_api_key", "provider")},
      {"set_api_key", R"({"provider":"OpenAI","key":"sk-1"})",
       "invalid args `provider` for command `set_api_key`: unknown variant `OpenAI`, expected one of "
       "`openrouter`, "
       "`openai`, `anthropic`, `gemini`, `ollama`"},
      {"set_api_key", R"({"provider":"openai"})", missing("set_api_key", "key")},
      {"set_api_key", R"({"provider":"openai","key":null})",
       "invalid args `key` for command `set_api_key`: invalid type: null, expected a string"},
      {"delete_api_key", "{}", missing("delete_api_key", "provider")},
      {"test_connection", R"({"provider":null})",
       "invalid args `provider` for command `test_connection`: invalid type: null, expected string or map"},
      {"create_session", "{}", missing("create_session", "title")},
      {"load_session", R"({"sessionId":1})",
       "invalid args `sessionId` for command `load_session`: invalid type: integer `1`, expected a string"},
      {"load_session", R"({"sessionId":"s","limit":0})",
       "invalid args `limit` for command `load_session`: expected a number of messages from 1 to 1000"},
      {"load_session", R"({"sessionId":"s","limit":1001})",
       "invalid args `limit` for command `load_session`: expected a number of messages from 1 to 1000"},
      {"load_session", R"({"sessionId":"s","beforeId":"m1"})",
       "invalid args `limit` for command `load_session`: expected a number of messages from 1 to 1000"},
      {"load_session", R"({"sessionId":"s","limit":-1})",
       "invalid args `limit` for command `load_session`: invalid value: integer `-1`, expected u32"},
      {"load_session", R"({"sessionId":"s","limit":"10"})",
       "invalid args `limit` for command `load_session`: invalid type: string \"10\", expected u32"},
      {"load_session", R"({"sessionId":"s","beforeId":7,"limit":10})",
       "invalid args `beforeId` for command `load_session`: invalid type: integer `7`, expected a string"},
      {"load_session", R"({"sessionId":"s","afterId":"m1"})",
       "invalid args `limit` for command `load_session`: expected a number of messages from 1 to 1000"},
      {"load_session", R"({"sessionId":"s","beforeId":"m3","afterId":"m1","limit":10})",
       "invalid args `afterId` for command `load_session`: expected either beforeId or afterId"},
      {"load_session", R"({"sessionId":"s","afterId":false,"limit":10})",
       "invalid args `afterId` for command `load_session`: invalid type: boolean `false`, expected a string"},
      {"load_session", R"({"sessionId":"s","pictures":false})",
       "invalid args `limit` for command `load_session`: expected a number of messages from 1 to 1000"},
      {"load_session", R"({"sessionId":"s","limit":10,"pictures":"no"})",
       "invalid args `pictures` for command `load_session`: invalid type: string \"no\", expected a boolean"},
      {"delete_session", "{}", missing("delete_session", "sessionId")},
      {"send_message", R"({"text":"hi","images":[],"onEvent":"__CHANNEL__:1"})",
       missing("send_message", "sessionId")},
      {"send_message", R"({"sessionId":"s","text":"hi","onEvent":"__CHANNEL__:1"})",
       missing("send_message", "images")},
      {"send_message", R"({"sessionId":"s","text":"hi","images":[]})", missing("send_message", "onEvent")},
      {"send_message", R"({"sessionId":"s","text":"hi","images":[],"onEvent":"channel-1"})",
       "invalid args `onEvent` for command `send_message`: invalid channel value `channel-1`, expected a "
       "string in "
       "the `__CHANNEL__:ID` format"},
      {"send_message", R"({"sessionId":"s","text":"hi","images":[],"onEvent":"__CHANNEL__:x1"})",
       "invalid args `onEvent` for command `send_message`: invalid channel value `__CHANNEL__:x1`, expected "
       "a "
       "string in the `__CHANNEL__:ID` format"},
      // Channel numbers are what a page can write: 1 to 2^53 - 1.
      {"send_message", R"({"sessionId":"s","text":"hi","images":[],"onEvent":"__CHANNEL__:0"})",
       "invalid args `onEvent` for command `send_message`: invalid channel value `__CHANNEL__:0`, expected a "
       "string in the `__CHANNEL__:ID` format"},
      {"send_message",
       R"({"sessionId":"s","text":"hi","images":[],"onEvent":"__CHANNEL__:9007199254740992"})",
       "invalid args `onEvent` for command `send_message`: invalid channel value "
       "`__CHANNEL__:9007199254740992`, "
       "expected a string in the `__CHANNEL__:ID` format"},
      {"stop_run", "{}", missing("stop_run", "runId")},
      {"respond_approval", R"({"id":"a1"})", missing("respond_approval", "response")},
      {"respond_approval", R"({"id":"a1","response":{"response":"maybe"}})",
       "invalid args `response` for command `respond_approval`: unknown variant `maybe`, expected one of "
       "`approve_once`, `approve_session`, `approve_run`, `approve_always`, `deny`"},
      {"usage_summary", R"({"runId":"r1"})", missing("usage_summary", "sessionId")},
      {"usage_summary", R"({"sessionId":"s","runId":5})",
       "invalid args `runId` for command `usage_summary`: invalid type: integer `5`, expected a string"},
      {"daily_costs", "{}", missing("daily_costs", "days")},
      {"daily_costs", R"({"days":-1})",
       "invalid args `days` for command `daily_costs`: invalid value: integer `-1`, expected u32"},
      {"daily_costs", R"({"days":4294967296})",
       "invalid args `days` for command `daily_costs`: invalid value: integer `4294967296`, expected u32"},
      {"daily_costs", R"({"days":"7"})",
       "invalid args `days` for command `daily_costs`: invalid type: string \"7\", expected u32"},
      {"pause_run", "{}", missing("pause_run", "runId")},
      {"resume_run", "{}", missing("resume_run", "runId")},
      {"unlock_vault", "{}", missing("unlock_vault", "passphrase")},
      {"openrouter_key_info", R"({"refresh":"yes"})",
       "invalid args `refresh` for command `openrouter_key_info`: invalid type: string \"yes\", expected a "
       "boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.command, c.args));
    Answer answer = call(std::string(c.command), c.args);
    ASSERT_TRUE(answer.reply);
    EXPECT_THAT(*answer.reply, tolvar::testing::HasError(c.error));
  }
  // Nothing ran: no session, no key, no stop.
  EXPECT_THAT(test.state().store->query_sessions(), tolvar::testing::IsOkAndHolds(::testing::IsEmpty()));
  EXPECT_EQ(test.secrets->stored("provider:openai"), std::nullopt);
  EXPECT_FALSE(test.state().estop_latch->latched());
}

// A stop from a sender that could not be named (a request whose sender hung up at once; perhaps another
// user's who holds a leaked token) engages the stop, but while it is engaged adds no audit row and no
// event, however many come; the user's own stops are each recorded.
TEST_F(CommandLayer, StopsOfASenderThatCannotBeNamedAddNothingWhileTheStopIsEngaged) {
  const auto stop = [&](bool sender_named) {
    Answer answer = dispatch("emergency_stop", json::Value::object(), sender_named);
    ASSERT_TRUE(answer.reply);
    EXPECT_EQ(*answer.reply, app::CommandReply("null"));
  };
  const auto estop_rows = [&] {
    // Written off the caller's thread: once those of the stops made so far are in.
    EXPECT_TRUE(test.state().estop_audit->flush(std::chrono::seconds(30)));
    return tolvar::testing::RawDatabase(test.database())
        .query("SELECT kind FROM audit_log WHERE kind IN ('estop', 'estop_resume')")
        .size();
  };
  stop(false);
  EXPECT_TRUE(test.state().estop_latch->latched());
  for (int i = 0; i < 100; ++i)
    stop(false);
  EXPECT_EQ(estop_rows(), 1u);
  EXPECT_EQ(test.handle->payloads("estop").size(), 1u);

  stop(true);
  EXPECT_EQ(estop_rows(), 2u);
  ASSERT_TRUE(call("resume_after_estop", "{}").reply);
  stop(false);
  stop(false);
  EXPECT_TRUE(test.state().estop_latch->latched());
  EXPECT_EQ(estop_rows(), 4u);
  EXPECT_EQ(test.handle->payloads("estop").size(), 4u);
}

// Another process holding the database's write lock (a backup, sqlite3 open on the file, a long write)
// holds up neither the stop nor its release: each answers inline and tells the pages while the lock is
// held, the commands that only read answer meanwhile, and once the lock is free each has its one row,
// in the order they came.
TEST_F(CommandLayer, TheStopAndItsReleaseAnswerWhileAnotherProcessHoldsTheDatabase) {
  tolvar::testing::RawDatabase other(test.database());
  other.query("BEGIN IMMEDIATE; INSERT INTO settings (key, json) VALUES ('held', '{}')");
  const auto answers_inline = [&](std::string name) {
    Answer answer = call(std::move(name), "{}");
    EXPECT_TRUE(answer.inline_reply);
    return answer.reply;
  };
  EXPECT_EQ(answers_inline("emergency_stop"), app::CommandReply("null"));
  EXPECT_EQ(test.handle->payloads("estop"),
            std::vector<std::string>{R"({"latched":true,"source":"button"})"});
  EXPECT_EQ(call("list_sessions", "{}").reply, app::CommandReply("[]"));
  EXPECT_TRUE(answers_inline("app_info").has_value());
  EXPECT_EQ(answers_inline("resume_after_estop"), app::CommandReply("null"));
  EXPECT_EQ(answers_inline("emergency_stop"), app::CommandReply("null"));
  EXPECT_EQ(test.handle->payloads("estop").size(), 3u);
  EXPECT_TRUE(test.state().estop_latch->latched());
  EXPECT_EQ(other.query("SELECT COUNT(*) FROM audit_log"), (tolvar::testing::Rows{{"0"}}));

  other.query("ROLLBACK");
  EXPECT_TRUE(test.state().estop_audit->flush(std::chrono::seconds(30)));
  EXPECT_EQ(other.query("SELECT kind, json_extract(detail, '$.source') FROM audit_log ORDER BY id"),
            (tolvar::testing::Rows{{"estop", "button"}, {"estop_resume", "NULL"}, {"estop", "button"}}));
}

// While the store's writer waits out another process's lock (a page's create_session here), the
// loop that runs the inline commands is never held by the database: the stop, its release and app_info
// answer there meanwhile, and so do the reads of the pages (from tasks of their own), and every other
// command that writes waits off the loop for the writer.
TEST_F(CommandLayer, TheStopAnswersWhileAWriteWaitsForAnotherProcesssLock) {
  tolvar::testing::RawDatabase other(test.database());
  other.query("BEGIN IMMEDIATE; INSERT INTO settings (key, json) VALUES ('held', '{}')");

  struct Replies {
    std::mutex mutex;
    std::map<std::string, app::CommandReply> by_command;
  };
  auto replies = std::make_shared<Replies>();
  const auto send = [&](std::string name, std::string_view args) {
    app::CommandCall command{.name = name, .args = json::parse(args).value()};
    EXPECT_TRUE(
        app::dispatch_command(test.state(), std::move(command), [replies, name](app::CommandReply reply) {
          std::lock_guard lock(replies->mutex);
          replies->by_command.emplace(name, std::move(reply));
        }));
  };
  const auto replied = [&](const std::string& name) {
    std::lock_guard lock(replies->mutex);
    return replies->by_command.contains(name);
  };

  send("create_session", R"({"title":"Plans"})");
  // The session's write waits for the lock, and holds the store's writer meanwhile.
  ASSERT_TRUE(test.clock.wait_for_waiters(1));
  send("delete_session", R"({"sessionId":"none"})");
  send("list_sessions", "{}");
  send("daily_costs", R"({"days":7})");
  for (std::string name : {"emergency_stop", "app_info", "resume_after_estop"}) {
    SCOPED_TRACE(name);
    send(name, "{}");
    EXPECT_TRUE(replied(name));
  }
  ASSERT_TRUE(
      tolvar::testing::eventually([&] { return replied("list_sessions") && replied("daily_costs"); }));
  EXPECT_EQ(replies->by_command.at("list_sessions"), app::CommandReply("[]"));
  EXPECT_FALSE(replied("create_session"));
  EXPECT_FALSE(replied("delete_session"));

  other.query("ROLLBACK");
  test.clock.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(
      tolvar::testing::eventually([&] { return replied("create_session") && replied("delete_session"); }));
  EXPECT_TRUE(replies->by_command.at("create_session").has_value());
  EXPECT_EQ(replies->by_command.at("delete_session"), app::CommandReply("null"));
}

/// A page that reads a whole history's pieces only when the test lets it: the command that sends them
/// waits meanwhile, as for a page that reads slowly.
class HeldPieces final : public app::ReplyPieces {
 public:
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::size_t writing = 0;
  };
  explicit HeldPieces(std::shared_ptr<Gate> gate) : m_gate(std::move(gate)) {}
  bool write(std::string) override {
    std::unique_lock lock(m_gate->mutex);
    ++m_gate->writing;
    m_gate->opened.wait(lock, [&] { return m_gate->open; });
    return true;
  }
  void finish() override {}
  void fail(std::string_view) override {}

 private:
  std::shared_ptr<Gate> m_gate;
};

// Neither writes that wait for another process's lock nor pages that read whole histories slowly keep
// a page from listing its chats or opening one: with a full bound of calls waiting on the writer, and
// then a full bound of whole histories held by their pages too, the list of chats, a page of a history
// and the daily costs answer at once. A whole history beyond its bound is refused, and so is a write
// beyond its own.
TEST_F(CommandLayer, ThePagesReadsAnswerWhileWritesWaitAndWholeHistoriesAreRead) {
  const std::string session_id = chat_saying_hi();
  tolvar::testing::RawDatabase other(test.database());
  other.query("BEGIN IMMEDIATE; INSERT INTO settings (key, json) VALUES ('held', '{}')");

  struct Replies {
    std::mutex mutex;
    std::vector<app::CommandReply> got;
  };
  auto replies = std::make_shared<Replies>();
  const auto send = [&](std::string name, std::string args, std::shared_ptr<HeldPieces::Gate> gate = {}) {
    app::CommandCall command{.name = std::move(name), .args = json::parse(args).value()};
    if (gate)
      command.open_pieces = [gate](std::stop_token) {
        return std::unique_ptr<app::ReplyPieces>(std::make_unique<HeldPieces>(gate));
      };
    EXPECT_TRUE(app::dispatch_command(test.state(), std::move(command), [replies](app::CommandReply reply) {
      std::lock_guard lock(replies->mutex);
      replies->got.push_back(std::move(reply));
    }));
  };
  const auto answered = [&] {
    std::lock_guard lock(replies->mutex);
    return replies->got.size();
  };
  const std::string refused(app::LongCommands::kTooManyText);
  const auto page_reads_answer = [&] {
    const std::string page = fmt::format(R"({{"sessionId":"{}","limit":50}})", session_id);
    EXPECT_THAT(call("list_sessions", "{}").reply, ::testing::Optional(IsOk()));
    EXPECT_EQ(call("load_session", page).reply,
              app::CommandReply(R"([{"id":"m1","role":"user","parts":[{"type":"text","text":"hi"}]}])"));
    EXPECT_EQ(call("daily_costs", R"({"days":7})").reply, app::CommandReply("[]"));
  };

  // A full bound of writes: one waits for the lock, the others for the writer. The others are sent once
  // the first holds the writer: a usage summary only reads, and one that took the writer first would
  // answer.
  for (std::size_t k = 0; k < app::LongCommands::kMaxRunning; ++k) {
    send(k % 2 == 0 ? "create_session" : "usage_summary",
         k % 2 == 0 ? R"({"title":"Plans"})" : fmt::format(R"({{"sessionId":"{}"}})", session_id));
    if (k == 0) {
      ASSERT_TRUE(test.clock.wait_for_waiters(1));
    }
  }
  EXPECT_EQ(test.state().long_commands.running(), app::LongCommands::kMaxRunning);
  EXPECT_EQ(answered(), 0u);
  EXPECT_EQ(call("delete_session", R"({"sessionId":"none"})").reply,
            app::CommandReply(std::unexpected(refused)));
  {
    SCOPED_TRACE("writes wait");
    page_reads_answer();
  }

  // And a full bound of whole histories, each held by a page that reads nothing yet.
  auto gate = std::make_shared<HeldPieces::Gate>();
  const std::string whole = fmt::format(R"({{"sessionId":"{}"}})", session_id);
  for (std::size_t k = 0; k < app::LongCommands::kMaxRunning; ++k)
    send("load_session", k % 2 == 0 ? whole : fmt::format(R"({{"sessionId":"{}","limit":null}})", session_id),
         gate);
  ASSERT_TRUE(tolvar::testing::eventually([&] {
    std::lock_guard lock(gate->mutex);
    return gate->writing == app::LongCommands::kMaxRunning;
  }));
  EXPECT_EQ(call("load_session", whole).reply, app::CommandReply(std::unexpected(refused)));
  {
    SCOPED_TRACE("writes wait and whole histories are read");
    page_reads_answer();
  }

  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->opened.notify_all();
  other.query("ROLLBACK");
  test.clock.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(tolvar::testing::eventually([&] { return answered() == 2 * app::LongCommands::kMaxRunning; }));
  std::lock_guard lock(replies->mutex);
  for (const app::CommandReply& reply : replies->got)
    EXPECT_THAT(reply, IsOk());
}

/// Calls dispatched without waiting for their answers, which are kept by a label of the test's.
class Calls {
 public:
  explicit Calls(app::AppState& state) : m_state(state) {}

  void send(std::string name, std::string label, std::string_view args) {
    app::CommandCall command{.name = std::move(name), .args = json::parse(args).value()};
    command.open_channel = [](std::uint64_t) { return std::shared_ptr<app::EventChannel>(); };
    EXPECT_TRUE(app::dispatch_command(m_state, std::move(command),
                                      [replies = m_replies, label](app::CommandReply reply) {
                                        std::lock_guard lock(replies->mutex);
                                        replies->by_label[label].push_back(std::move(reply));
                                      }));
  }
  /// How many have been answered.
  std::size_t answered() const {
    std::lock_guard lock(m_replies->mutex);
    std::size_t all = 0;
    for (const auto& [label, got] : m_replies->by_label)
      all += got.size();
    return all;
  }
  std::vector<app::CommandReply> of(const std::string& label) const {
    std::lock_guard lock(m_replies->mutex);
    return m_replies->by_label[label];
  }

 private:
  struct Replies {
    std::mutex mutex;
    std::map<std::string, std::vector<app::CommandReply>> by_label;
  };
  app::AppState& m_state;
  std::shared_ptr<Replies> m_replies = std::make_shared<Replies>();
};

std::string send_args(std::string_view session_id, std::size_t channel) {
  return fmt::format(R"({{"sessionId":"{}","text":"hi","images":[],"onEvent":"__CHANNEL__:{}"}})", session_id,
                     channel);
}

// Sends into one chat while another process holds the database each give up the busy limit after they
// were asked, not one limit after another (each waits for the chat, held by the send before it while
// that one waits out the lock), and a usage summary asked meanwhile, which takes the writer's turn several
// times, is not held up behind them: four sends asked at 0 s and a summary asked at 1 s have all
// answered once the clock is at 5 s.
TEST_F(CommandLayer, SendsIntoOneChatUnderALockGiveUpTheBusyLimitAfterTheyWereAsked) {
  const std::string session_id = chat_saying_hi();
  tolvar::testing::RawDatabase other(test.database());
  other.query("BEGIN IMMEDIATE; INSERT INTO settings (key, json) VALUES ('held', '{}')");
  Calls calls(test.state());
  constexpr std::size_t kSends = 4;
  for (std::size_t k = 0; k < kSends; ++k)
    calls.send("send_message", "send", send_args(session_id, k + 1));
  // The first waits out the lock; the others wait for the chat.
  ASSERT_TRUE(test.clock.wait_for_waiters(1));
  test.clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(test.clock.wait_for_future_waiter());
  calls.send("usage_summary", "usage", fmt::format(R"({{"sessionId":"{}"}})", session_id));
  ASSERT_TRUE(tolvar::testing::eventually([&] { return test.state().store->writes_waiting() == 1; }));

  test.clock.advance(std::chrono::seconds(4));
  const bool in_time = tolvar::testing::eventually([&] { return calls.answered() == kSends + 1; });
  EXPECT_TRUE(in_time) << calls.answered() << " of " << kSends + 1 << " answered at 5 s";
  if (in_time) {
    EXPECT_THAT(
        calls.of("send"),
        ::testing::Each(app::CommandReply(std::unexpected(std::string("sqlite: database is locked")))));
    EXPECT_THAT(calls.of("usage"), ::testing::ElementsAre(IsOk()));
  }
  other.query("ROLLBACK");
  // Any still waiting (a fault) go on now, so that the test ends.
  test.clock.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(tolvar::testing::eventually([&] { return calls.answered() == kSends + 1; }));
  if (in_time) {
    EXPECT_EQ(other.query("SELECT COUNT(*) FROM messages"), (tolvar::testing::Rows{{"1"}}));
  }
  ASSERT_TRUE(test.state().tasks().join_all());
}

TEST_F(CommandLayer, BytesPayloadsCarryNoArguments) {
  Answer refused = dispatch("stop_run", app::BytesPayload{{1, 2, 3}});
  EXPECT_THAT(*refused.reply,
              tolvar::testing::HasError(
                  "invalid args `runId` for command `stop_run`: command stop_run expected a value "
                  "for key runId but the IPC call used a bytes payload"));
  Answer answered = dispatch("vault_status", app::BytesPayload{{1}});
  EXPECT_THAT(*answered.reply, tolvar::testing::IsOkAndHolds("null"));
}

// A session's history is answered as the array of the stored messages' JSON forms, not as a string.
TEST_F(CommandLayer, LoadSessionAnswersTheStoredMessages) {
  const std::string session_id = chat_saying_hi();
  Answer answer = call("load_session", fmt::format(R"({{"sessionId":"{}"}})", session_id));
  EXPECT_EQ(answer.reply,
            app::CommandReply(R"([{"id":"m1","role":"user","parts":[{"type":"text","text":"hi"}]}])"));
}

// Asked for a page, the history is answered from its end backwards: the last messages, then those
// before the first one the page holds, and again onwards after the last one it holds; a page needs no
// pieces, whatever the caller takes.
TEST_F(CommandLayer, LoadSessionAnswersAPageBeforeOrAfterAMessage) {
  auto session = test.state().store->insert_session("s");
  ASSERT_TRUE(session);
  std::vector<tolvar::records::Message> messages;
  for (int n = 1; n <= 5; ++n)
    messages.push_back({.id = fmt::format("m{}", n),
                        .role = tolvar::records::Role::User,
                        .parts = {tolvar::records::Part(tolvar::records::part::Text{fmt::format("{}", n)})}});
  ASSERT_TRUE(test.state().store->append_message(session->id, messages));
  const auto ids = [&](std::string args) {
    Answer answer = call("load_session", fmt::format(R"({{"sessionId":"{}",{}}})", session->id, args));
    std::vector<std::string> got;
    if (!answer.reply || !answer.reply->has_value()) return got;
    const auto parsed = json::parse(**answer.reply);
    for (const auto& message : parsed.value())
      got.push_back(message["id"].get<std::string>());
    return got;
  };
  EXPECT_THAT(ids(R"("limit":2)"), ::testing::ElementsAre("m4", "m5"));
  EXPECT_THAT(ids(R"("beforeId":null,"limit":2)"), ::testing::ElementsAre("m4", "m5"));
  EXPECT_THAT(ids(R"("beforeId":"m4","limit":2)"), ::testing::ElementsAre("m2", "m3"));
  EXPECT_THAT(ids(R"("beforeId":"m2","limit":1000)"), ::testing::ElementsAre("m1"));
  EXPECT_THAT(ids(R"("beforeId":"m1","limit":2)"), ::testing::IsEmpty());
  EXPECT_THAT(ids(R"("beforeId":"elsewhere","limit":2)"), ::testing::IsEmpty());
  EXPECT_THAT(ids(R"("afterId":"m1","limit":2)"), ::testing::ElementsAre("m2", "m3"));
  EXPECT_THAT(ids(R"("afterId":"m3","limit":1000)"), ::testing::ElementsAre("m4", "m5"));
  EXPECT_THAT(ids(R"("afterId":"m5","limit":2)"), ::testing::IsEmpty());
  EXPECT_THAT(ids(R"("afterId":"elsewhere","limit":2)"), ::testing::IsEmpty());
  EXPECT_THAT(ids(R"("afterId":null,"beforeId":"m2","limit":2)"), ::testing::ElementsAre("m1"));
  EXPECT_THAT(ids(R"("limit":null)"), ::testing::ElementsAre("m1", "m2", "m3", "m4", "m5"));
}

// A page asked for without its pictures has their data left out; with them, or unsaid, it holds it.
TEST_F(CommandLayer, LoadSessionAnswersAPageWithoutItsPicturesData) {
  auto session = test.state().store->insert_session("s");
  ASSERT_TRUE(session);
  namespace part = tolvar::records::part;
  const tolvar::records::Message shot{
      .id = "shot",
      .role = tolvar::records::Role::User,
      .parts = {tolvar::records::Part(part::Image{.mime = "image/png", .data_b64 = "QUJD"})}};
  ASSERT_TRUE(test.state().store->append_message(session->id, std::vector{shot}));
  const auto data = [&](std::string_view page) {
    Answer answer = call("load_session", fmt::format(R"({{"sessionId":"{}",{}}})", session->id, page));
    if (!answer.reply || !answer.reply->has_value()) return std::string("no answer");
    return json::parse(**answer.reply).value()[0]["parts"][0]["data_b64"].get<std::string>();
  };
  EXPECT_EQ(data(R"("limit":1,"pictures":false)"), "");
  EXPECT_EQ(data(R"("limit":1,"pictures":true)"), "QUJD");
  EXPECT_EQ(data(R"("limit":1)"), "QUJD");
}

/// What a caller that takes answers in pieces received.
struct PiecesTaken {
  std::mutex mutex;
  std::vector<std::string> pieces;
  bool finished = false;
  std::optional<std::string> failed;
};

class RecordedPieces final : public app::ReplyPieces {
 public:
  explicit RecordedPieces(std::shared_ptr<PiecesTaken> taken) : m_taken(std::move(taken)) {}
  bool write(std::string piece) override {
    std::lock_guard lock(m_taken->mutex);
    m_taken->pieces.push_back(std::move(piece));
    return true;
  }
  void finish() override {
    std::lock_guard lock(m_taken->mutex);
    m_taken->finished = true;
  }
  void fail(std::string_view error_text) override {
    std::lock_guard lock(m_taken->mutex);
    m_taken->failed = std::string(error_text);
  }

 private:
  std::shared_ptr<PiecesTaken> m_taken;
};

// Where the call takes an answer in pieces (the bridge), a long history goes out as it is read: the
// pieces make the whole text and end whole. A row that does not read is the call's answer, with no
// piece gone out, wherever it stands: in the first piece or in a later one.
TEST_F(CommandLayer, LoadSessionAnswersInPiecesWhereTheCallTakesThem) {
  auto session = test.state().store->insert_session("s");
  ASSERT_TRUE(session);
  std::vector<tolvar::records::Message> messages;
  for (int k = 0; k < 30; ++k)
    messages.push_back(tolvar::records::Message{
        .id = fmt::format("m{}", k),
        .role = tolvar::records::Role::User,
        .parts = {tolvar::records::Part(tolvar::records::part::Text{std::string(20000, 'x')})}});
  ASSERT_TRUE(test.state().store->append_message(session->id, messages));
  const std::string args = fmt::format(R"({{"sessionId":"{}"}})", session->id);
  auto load_in_pieces = [&](std::shared_ptr<PiecesTaken> taken) {
    app::CommandCall command{.name = "load_session", .args = json::parse(args).value()};
    command.open_pieces = [taken](std::stop_token) {
      return std::unique_ptr<app::ReplyPieces>(std::make_unique<RecordedPieces>(taken));
    };
    std::promise<app::CommandReply> replied;
    EXPECT_TRUE(app::dispatch_command(test.state(), std::move(command),
                                      [&](app::CommandReply reply) { replied.set_value(std::move(reply)); }));
    return replied.get_future().get();
  };

  auto taken = std::make_shared<PiecesTaken>();
  load_in_pieces(taken);
  EXPECT_GT(taken->pieces.size(), 1u);
  EXPECT_EQ(fmt::format("{}", fmt::join(taken->pieces, "")), json::to_json(messages));
  EXPECT_TRUE(taken->finished);
  EXPECT_FALSE(taken->failed);

  tolvar::testing::RawDatabase raw(test.database());
  raw.query(R"(UPDATE messages SET json = '{"id":"m20","role":"user"}' WHERE id = 'm20')");
  taken = std::make_shared<PiecesTaken>();
  EXPECT_EQ(load_in_pieces(taken),
            app::CommandReply(std::unexpected("json: missing field `parts` at line 1 column 26")));
  EXPECT_TRUE(taken->pieces.empty());
  EXPECT_FALSE(taken->finished);
  EXPECT_FALSE(taken->failed);

  raw.query(R"(UPDATE messages SET json = '{"id":"m0","role":"user"}' WHERE id = 'm0')");
  taken = std::make_shared<PiecesTaken>();
  EXPECT_EQ(load_in_pieces(taken),
            app::CommandReply(std::unexpected("json: missing field `parts` at line 1 column 25")));
  EXPECT_TRUE(taken->pieces.empty());
}

// A chat made or deleted is told to every page, so that other tabs list it; nothing else is, a refused
// call included.
TEST_F(CommandLayer, MakingOrDeletingASessionTellsEveryPage) {
  const auto told = [&] { return test.handle->payloads("sessions-changed").size(); };
  Answer created = call("create_session", R"({"title":"Plans"})");
  ASSERT_TRUE(created.reply && created.reply->has_value());
  EXPECT_EQ(test.handle->payloads("sessions-changed"), std::vector<std::string>{"null"});
  const std::string id = json::parse(**created.reply).value()["id"].get<std::string>();
  for (const auto& [name, args] : std::initializer_list<std::pair<std::string, std::string>>{
           {"list_sessions", "{}"},
           {"load_session", fmt::format(R"({{"sessionId":"{}"}})", id)},
           {"create_session", "{}"},
           {"delete_session", "{}"}}) {
    SCOPED_TRACE(name);
    call(name, args);
    EXPECT_EQ(told(), 1u);
  }
  call("delete_session", fmt::format(R"({{"sessionId":"{}"}})", id));
  EXPECT_EQ(told(), 2u);
}

TEST_F(CommandLayer, ANameOutsideTheTableIsNotHandled) {
  for (std::string_view name : {"App_info", "app_info ", "", "quit"}) {
    SCOPED_TRACE(name);
    Answer answer = call(std::string(name), "{}");
    EXPECT_FALSE(answer.handled);
    EXPECT_FALSE(answer.inline_reply);
  }
}

// Replies are the results' JSON texts, records in their field order; failures are the bodies' texts.
TEST_F(CommandLayer, RepliesAreTheResultsInTheirJsonForms) {
  struct Case {
    std::string_view command;
    std::string args;
    app::CommandReply reply;
  };
  const std::string no_key = R"({"present":false,"last4":null})";
  const Case cases[] = {
      {"list_sessions", "{}", "[]"},
      {"create_session", R"({"title":"  Plans  "})",
       R"({"id":"00000000-0000-4000-8000-000000000001","title":"Plans","created_at":"2025-01-01T00:00:00Z",)"
       R"("updated_at":"2025-01-01T00:00:00Z"})"},
      {"load_session", R"({"sessionId":"nope"})", "[]"},
      {"delete_session", R"({"sessionId":"nope"})", "null"},
      {"stop_run", R"({"runId":"r1"})", "false"},
      {"pause_run", R"({"runId":"r1"})", "false"},
      {"resume_run", R"({"runId":"r1"})", "false"},
      {"respond_approval", R"({"id":"a1","response":{"response":"approve_once"}})", "false"},
      {"daily_costs", R"({"days":30})", "[]"},
      {"vault_status", "{}", "null"},
      {"unlock_vault", R"({"passphrase":"secret words"})",
       std::unexpected("the OS keychain is in use; there is no vault to unlock")},
      {"key_status", "{}",
       fmt::format(R"({{"openrouter":{0},"openai":{0},"anthropic":{0},"gemini":{0},"ollama":{0}}})", no_key)},
      {"set_api_key", R"({"provider":"openai","key":" sk-abcd5678\n"})",
       R"({"present":true,"last4":"5678"})"},
      {"delete_api_key", R"({"provider":"openai"})", "null"},
      {"set_api_key", R"({"provider":"openai","key":"  "})", std::unexpected("empty key")},
      {"test_connection", R"({"provider":"openai"})", std::unexpected("provider disabled or no key stored")},
      {"refresh_openrouter_models", "{}", std::unexpected("OpenRouter is disabled or has no key")},
      {"computer_info", "{}",
       R"({"available":true,"info":{"session":"x11","backend":"X11: recording fake","screenshot":"full",)"
       R"("input":"full","takeover_guard":true,"notes":[]},"monitors":[{"index":0,"name":"fake-0",)"
       R"("rect":{"x":0,"y":0,"w":1920,"h":1080},"scale_factor":1.0,"primary":true}],"error":null,)"
       R"("estop_hotkey":null,"estop_hotkey_error":null})"},
      {"openrouter_key_info", R"({"refresh":false})", "null"},
      {"openrouter_key_info", R"({"refresh":true})", "null"},
      {"usage_summary", R"({"sessionId":"s1"})",
       std::string(R"({"message":null,"run":null,"session":{"scope":"session","totals":{"calls":0,)"
                   R"("input_tokens":0,"cached_input_tokens":0,"cache_write_tokens":0,"output_tokens":0,)"
                   R"("reasoning_tokens":0,"cost_usd":0.0,"has_estimates":false,"unknown_cost_calls":0},)"
                   R"("hard_usd":null,"soft_usd":null},)")},
      {"get_settings", "{}", tolvar::records::write_app_settings(test.state().settings->snapshot())},
      {"save_settings",
       fmt::format(R"({{"settings":{}}})",
                   tolvar::records::write_app_settings(test.state().settings->snapshot())),
       "null"},
      {"emergency_stop", "{}", "null"},
      {"resume_run", R"({"runId":"r1"})",
       std::unexpected("Emergency stop is active. Click Resume in the main window first.")},
      {"resume_after_estop", "{}", "null"},
      {"watch_runs", R"({"onEvent":"__CHANNEL__:5"})", "null"},
      {"send_message", R"({"sessionId":"s","text":"hi","images":[],"model":null,"onEvent":"__CHANNEL__:12"})",
       std::unexpected("sqlite: FOREIGN KEY constraint failed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.command, c.args));
    Answer answer = call(std::string(c.command), c.args);
    ASSERT_TRUE(answer.reply);
    if (c.command == "usage_summary")  // the day and month rows carry the budgets; the start is enough
      EXPECT_THAT(*answer.reply, tolvar::testing::IsOkAndHolds(::testing::StartsWith(*c.reply)));
    else
      EXPECT_EQ(*answer.reply, c.reply);
  }
  EXPECT_THAT(opened_channels, ::testing::ElementsAre(5u, 12u));
}

}  // namespace

namespace {

// The window must know the run id before the run's events arrive: the run starts after the answer.
TEST_F(CommandLayer, ARunIdIsAnsweredBeforeTheRunsFirstEvent) {
  struct Channel final : app::EventChannel {
    bool send(std::string message) override {
      std::lock_guard lock(mutex);
      received.emplace_back(replied.load(), std::move(message));
      return true;
    }
    std::atomic<bool> replied{false};
    std::mutex mutex;
    std::vector<std::pair<bool, std::string>> received;
  };
  auto channel = std::make_shared<Channel>();
  auto session = test.state().store->insert_session("chat");
  ASSERT_THAT(session, IsOk());
  app::CommandCall command{
      .name = "send_message",
      .args =
          json::parse(fmt::format(R"({{"sessionId":"{}","text":"hi","images":[],"onEvent":"__CHANNEL__:3"}})",
                                  session->id))
              .value(),
      .open_channel = [channel](std::uint64_t) { return channel; }};
  std::optional<app::CommandReply> reply;
  ASSERT_TRUE(app::dispatch_command(test.state(), std::move(command), [&](app::CommandReply answer) {
    reply = std::move(answer);
    channel->replied = true;
  }));
  // No provider is in reach, so the run ends at once (no model); the state's tasks are then done.
  ASSERT_TRUE(tolvar::testing::eventually([&] {
    std::lock_guard lock(channel->mutex);
    return !channel->received.empty() &&
           channel->received.back().second.find("run_finished") != std::string::npos;
  }));
  ASSERT_TRUE(test.state().tasks().join_all());
  ASSERT_TRUE(reply);
  EXPECT_THAT(*reply, tolvar::testing::IsOkAndHolds(::testing::SizeIs(38)));  // a quoted UUID
  for (const auto& [replied, message] : channel->received)
    EXPECT_TRUE(replied) << message;
  EXPECT_THAT(channel->received.front().second, ::testing::HasSubstr(R"("type":"run_started")"));
}

}  // namespace

namespace {

// A page may send connection tests without end, each answered at once on its reply channel. Against a
// provider that never answers (until the test lets it), the provider is still asked once and one task
// waits: a bounded number of calls share its answer, the rest are told at once that it runs, and the
// emergency stop answers meanwhile.
TEST_F(CommandLayer, ConnectionTestsOfAProviderThatDoesNotAnswerAskItOnce) {
  auto started = tolvar::testing::LoopbackServer::start();
  ASSERT_TRUE(started) << started.error();
  const std::unique_ptr<tolvar::testing::LoopbackServer> server = std::move(*started);
  // Let go before the server, whose threads wait on it, is stopped.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server->set_handler([released](const tolvar::testing::RecordedRequest&) {
    released.wait();
    return tolvar::testing::models_reply({R"({"id":"llama"})"});
  });
  tolvar::records::AppSettings settings = test.state().settings->snapshot();
  settings.providers[tolvar::records::ProviderId::Ollama] =
      tolvar::records::ProviderSettings{.enabled = true, .base_url = server->url("/v1")};
  ASSERT_THAT(test.state().settings->persist(settings), IsOk());

  constexpr std::size_t kCalls = 4000;
  struct Answers {
    std::mutex mutex;
    std::vector<std::optional<app::CommandReply>> replies =
        std::vector<std::optional<app::CommandReply>>(kCalls);
  };
  auto answers = std::make_shared<Answers>();
  const auto answered = [&answers](const app::CommandReply& expected) {
    std::lock_guard lock(answers->mutex);
    return std::ranges::count(answers->replies, std::optional(expected));
  };
  for (std::size_t i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(app::dispatch_command(
        test.state(), {.name = "test_connection", .args = json::parse(R"({"provider":"ollama"})").value()},
        [answers, i](app::CommandReply reply) {
          std::lock_guard lock(answers->mutex);
          answers->replies[i] = std::move(reply);
        }));
  }
  ASSERT_TRUE(server->wait_for_requests(1, std::chrono::seconds(30)));
  EXPECT_EQ(test.state().long_commands.running(), 1u);
  EXPECT_EQ(std::ranges::count(test.state().tasks().running(), std::string("test_connection")), 1);
  const app::CommandReply told = std::unexpected(std::string(
      "`test_connection` with the same arguments is already running; try again when it has answered"));
  EXPECT_EQ(answered(told), kCalls - 1 - app::LongCommands::kMaxSharing);
  EXPECT_EQ(call("emergency_stop", "{}").reply, app::CommandReply("null"));

  release.set_value();
  const app::CommandReply one_model = std::string("1");
  ASSERT_TRUE(tolvar::testing::eventually([&] {
    return answered(one_model) == static_cast<std::ptrdiff_t>(1 + app::LongCommands::kMaxSharing);
  }));
  EXPECT_EQ(server->requests().size(), 1u);
  ASSERT_TRUE(test.state().tasks().join_all());
}

}  // namespace

namespace {

// Twenty checks of the OpenRouter key against a key service that does not answer (until the test lets
// it) ask it once and wait for that one answer; meanwhile a message is sent, the keys' state is read and
// a connection test of another provider answers. A run that ends meanwhile has the key asked once more,
// after the answer.
TEST_F(CommandLayer, KeyChecksOfAKeyServiceThatDoesNotAnswerLeaveTheOtherCommandsAnswering) {
  auto started = tolvar::testing::HeldKeyService::start(test.state());
  ASSERT_TRUE(started) << started.error();
  const std::unique_ptr<tolvar::testing::HeldKeyService> held = std::move(*started);
  tolvar::testing::LoopbackServer& key_service = *held->key_service;

  constexpr std::size_t kChecks = 20;
  struct Checks {
    std::mutex mutex;
    std::vector<app::CommandReply> replies;
  };
  auto checks = std::make_shared<Checks>();
  for (std::size_t i = 0; i < kChecks; ++i)
    ASSERT_TRUE(app::dispatch_command(
        test.state(), {.name = "openrouter_key_info", .args = json::parse(R"({"refresh":true})").value()},
        [checks](app::CommandReply reply) {
          std::lock_guard lock(checks->mutex);
          checks->replies.push_back(std::move(reply));
        }));
  ASSERT_TRUE(key_service.wait_for_requests(1, std::chrono::seconds(30)));
  EXPECT_EQ(test.state().long_commands.running(), 1u);

  EXPECT_THAT(call("key_status", "{}").reply.value(),
              tolvar::testing::IsOkAndHolds(::testing::HasSubstr("openrouter")));
  EXPECT_EQ(call("test_connection", R"({"provider":"ollama"})").reply, app::CommandReply("1"));
  auto session = test.state().store->insert_session("chat");
  ASSERT_THAT(session, IsOk());
  const Answer sent = call(
      "send_message",
      fmt::format(R"({{"sessionId":"{}","text":"hi","images":[],"onEvent":"__CHANNEL__:1"}})", session->id));
  EXPECT_THAT(sent.reply.value(), tolvar::testing::IsOkAndHolds(::testing::SizeIs(38)));  // a quoted UUID
  ASSERT_TRUE(tolvar::testing::eventually([&] { return test.state().runs.size() == 0; }));
  {
    std::lock_guard lock(checks->mutex);
    EXPECT_TRUE(checks->replies.empty());
  }
  EXPECT_EQ(key_service.requests().size(), 1u);

  held->release();
  ASSERT_TRUE(tolvar::testing::eventually([&] {
    std::lock_guard lock(checks->mutex);
    return checks->replies.size() == kChecks;
  }));
  for (const app::CommandReply& reply : checks->replies)
    EXPECT_THAT(reply, tolvar::testing::IsOkAndHolds(::testing::HasSubstr(R"("limit_remaining":7.5)")));
  // The run asks for its check once it is no longer listed as running: maybe only now.
  ASSERT_TRUE(tolvar::testing::eventually([&] { return key_service.requests().size() == 2u; }));
  ASSERT_TRUE(tolvar::testing::eventually([&] { return !test.state().key_info_refresh.fetching(); }));
  EXPECT_EQ(key_service.requests().size(), 2u);
  ASSERT_TRUE(test.state().tasks().join_all());
}

}  // namespace

namespace {

// "Check now" asked after the OpenRouter key or its base URL was changed through the commands, while a
// check asked before still waits on a lookup with the key or at the address before (held until the test
// lets it go), answers for the key and the address set now: it is not given the earlier check's answer.
TEST_F(CommandLayer, AKeyCheckAskedAfterTheKeyOrTheAddressChangedAnswersForThem) {
  enum class Change { Key, Address };
  struct Case {
    std::string_view what;
    Change change;
  };
  const Case cases[] = {{"the key", Change::Key}, {"the address", Change::Address}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto started = tolvar::testing::LoopbackServer::start();
    ASSERT_TRUE(started) << started.error();
    const std::unique_ptr<tolvar::testing::LoopbackServer> before = std::move(*started);
    started = tolvar::testing::LoopbackServer::start();
    ASSERT_TRUE(started) << started.error();
    const std::unique_ptr<tolvar::testing::LoopbackServer> moved = std::move(*started);
    // Let go before the server, whose threads wait on it, is stopped.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    before->set_handler([released](const tolvar::testing::RecordedRequest& request) {
      if (request.header("authorization") != "Bearer sk-or-key")
        return tolvar::testing::key_reply(R"({"label":"after","usage":2})");
      // Bounded, so that a failing test still ends.
      (void)released.wait_for(std::chrono::seconds(60));
      return tolvar::testing::key_reply(R"({"label":"before","usage":1})");
    });
    moved->set_handler([](const tolvar::testing::RecordedRequest&) {
      return tolvar::testing::key_reply(R"({"label":"after","usage":2})");
    });
    tolvar::records::AppSettings settings = test.state().settings->snapshot();
    settings.providers[tolvar::records::ProviderId::OpenRouter] =
        tolvar::records::ProviderSettings{.enabled = true, .base_url = before->url("/api/v1")};
    ASSERT_THAT(test.state().settings->persist(settings), IsOk());
    ASSERT_THAT(app::set_api_key(app::key_services(test.state()), tolvar::records::ProviderId::OpenRouter,
                                 tolvar::secrets::SecretString("sk-or-key")),
                IsOk());

    const auto check = [&] {
      auto answer = std::make_shared<std::promise<app::CommandReply>>();
      std::future<app::CommandReply> answered = answer->get_future();
      EXPECT_TRUE(app::dispatch_command(
          test.state(), {.name = "openrouter_key_info", .args = json::parse(R"({"refresh":true})").value()},
          [answer](app::CommandReply reply) { answer->set_value(std::move(reply)); }));
      return answered;
    };
    std::future<app::CommandReply> asked_before = check();
    ASSERT_TRUE(before->wait_for_requests(1, std::chrono::seconds(30)));
    if (c.change == Change::Key) {
      EXPECT_EQ(call("set_api_key", R"({"provider":"openrouter","key":"sk-or-new"})").reply,
                app::CommandReply(R"({"present":true,"last4":"-new"})"));
    } else {
      settings.providers[tolvar::records::ProviderId::OpenRouter].base_url = moved->url("/api/v1");
      EXPECT_EQ(call("save_settings",
                     fmt::format(R"({{"settings":{}}})", tolvar::records::write_app_settings(settings)))
                    .reply,
                app::CommandReply("null"));
    }
    std::future<app::CommandReply> asked_after = check();
    release.set_value();
    ASSERT_EQ(asked_after.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const app::CommandReply after = asked_after.get();
    ASSERT_TRUE(after) << after.error();
    EXPECT_THAT(*after, ::testing::HasSubstr(R"("label":"after")"));
    ASSERT_EQ(asked_before.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_TRUE(test.state().tasks().join_all());
  }
}

}  // namespace

namespace {

/// Opens `test` with a vault that has a passphrase ("correct horse battery staple") and is locked, as after
/// a new start.
void open_with_a_locked_vault(TestApp& test) {
  ASSERT_THAT(test.open(), IsOk());
  ASSERT_THAT(app::unlock_vault(app::key_services(test.state()),
                                tolvar::secrets::SecretString("correct horse battery staple")),
              IsOk());
  ASSERT_THAT(test.open(), IsOk());
}

// Sends that wait out another process's lock count apart from the commands that only touch this
// machine: with a full bound of them waiting, the settings page's key and vault commands answer (and a
// send beyond the bound is refused).
TEST(SendsUnderALock, LeaveTheKeyAndVaultCommandsAnswering) {
  TestApp test(TestApp::Keys::Vault);
  ASSERT_NO_FATAL_FAILURE(open_with_a_locked_vault(test));
  app::AppState& state = test.state();
  std::vector<std::string> chats;
  for (std::size_t k = 0; k <= app::LongCommands::kMaxRunning; ++k) {
    auto session = state.store->insert_session(fmt::format("chat {}", k));
    ASSERT_THAT(session, IsOk());
    chats.push_back(session->id);
  }
  tolvar::testing::RawDatabase other(test.database());
  other.query("BEGIN IMMEDIATE; INSERT INTO settings (key, json) VALUES ('held', '{}')");

  Calls calls(state);
  for (std::size_t k = 0; k < app::LongCommands::kMaxRunning; ++k)
    calls.send("send_message", "send", send_args(chats[k], k + 1));
  // One waits out the lock, the others for the writer.
  ASSERT_TRUE(test.clock.wait_for_waiters(1));
  ASSERT_TRUE(tolvar::testing::eventually(
      [&] { return state.store->writes_waiting() == app::LongCommands::kMaxRunning - 1; }));
  calls.send("send_message", "one more", send_args(chats.back(), 99));
  ASSERT_TRUE(tolvar::testing::eventually([&] { return calls.answered() == 1; }));
  EXPECT_THAT(calls.of("one more"), ::testing::ElementsAre(app::CommandReply(
                                        std::unexpected(std::string(app::LongCommands::kTooManyText)))));

  calls.send("unlock_vault", "unlock_vault", R"({"passphrase":"correct horse battery staple"})");
  ASSERT_TRUE(tolvar::testing::eventually([&] { return calls.answered() == 2; }));
  calls.send("set_api_key", "set_api_key", R"({"provider":"openai","key":"sk-held-0123"})");
  ASSERT_TRUE(tolvar::testing::eventually([&] { return calls.answered() == 3; }));
  calls.send("key_status", "key_status", "{}");
  ASSERT_TRUE(tolvar::testing::eventually([&] { return calls.answered() == 4; }));
  EXPECT_THAT(calls.of("unlock_vault"),
              ::testing::ElementsAre(tolvar::testing::IsOkAndHolds(R"("unlocked")")));
  EXPECT_THAT(calls.of("set_api_key"), ::testing::ElementsAre(IsOk()));
  EXPECT_THAT(calls.of("key_status"),
              ::testing::ElementsAre(tolvar::testing::IsOkAndHolds(::testing::HasSubstr("openai"))));
  EXPECT_TRUE(calls.of("send").empty());

  test.clock.advance(tolvar::storage::kBusyTimeout);
  ASSERT_TRUE(
      tolvar::testing::eventually([&] { return calls.answered() == 4 + app::LongCommands::kMaxRunning; }));
  EXPECT_THAT(calls.of("send"),
              ::testing::Each(app::CommandReply(std::unexpected(std::string("sqlite: database is locked")))));
  other.query("ROLLBACK");
  ASSERT_TRUE(state.tasks().join_all());
}

// Twenty unlocks of the vault with one passphrase, and one with another, while the blocking pool is taken
// (so each stays under way): those with the same passphrase share one key derivation and one answer, the
// other passphrase gets its own, and a message sent meanwhile is not refused for too many commands at
// once.
TEST(VaultUnlocks, OnlyThoseWithTheSamePassphraseShareOneDerivation) {
  TestApp test(TestApp::Keys::Vault);
  ASSERT_NO_FATAL_FAILURE(open_with_a_locked_vault(test));
  app::AppState& state = test.state();
  ASSERT_EQ(app::vault_status(app::key_services(state)), tolvar::records::VaultState::Locked);
  auto session = state.store->insert_session("chat");
  ASSERT_THAT(session, IsOk());

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<tolvar::base::runtime::Job<void>> taken;
  for (std::size_t i = 0; i < tolvar::base::runtime::BlockingPool::Options{}.max_threads; ++i)
    taken.push_back(state.blocking_pool().submit([released] { released.wait(); }));

  Calls calls(state);
  constexpr std::size_t kUnlocks = 20;
  for (std::size_t i = 0; i < kUnlocks; ++i)
    calls.send("unlock_vault", "right", R"({"passphrase":"correct horse battery staple"})");
  calls.send("unlock_vault", "wrong", R"({"passphrase":"incorrect horse battery staple"})");
  calls.send("send_message", "send", send_args(session->id, 1));
  EXPECT_EQ(state.long_commands.running(), 3u);

  release.set_value();
  ASSERT_TRUE(tolvar::testing::eventually([&] { return calls.answered() == kUnlocks + 2; }));
  EXPECT_THAT(calls.of("right"), ::testing::Each(tolvar::testing::IsOkAndHolds(R"("unlocked")")));
  EXPECT_THAT(calls.of("wrong"),
              ::testing::ElementsAre(tolvar::testing::HasError(
                  "secret backend error: wrong passphrase (or the vault file was modified)")));
  EXPECT_THAT(calls.of("send"),
              ::testing::ElementsAre(tolvar::testing::IsOkAndHolds(::testing::SizeIs(38))));  // a run id
  ASSERT_TRUE(tolvar::testing::eventually([&] { return state.runs.size() == 0; }));
  ASSERT_TRUE(state.tasks().join_all());
}

}  // namespace
