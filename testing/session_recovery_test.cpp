// A session left behind by a program that stopped half-way can go on: a tool call stored without its
// result, or a user message that never got its answer, is sent to each wire format in a form its service
// accepts. The loopback servers hold every request to the conversation rules of their service and refuse
// what it refuses, with its status and error.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-core/unanswered_calls.h"
#include "app/session_commands.h"
#include "base/json/json.h"
#include "base/runtime/manual_clock.h"
#include "base/runtime/uuid_source.h"
#include "records/agent_event.h"
#include "records/approval_response.h"
#include "records/message.h"
#include "testing/agent_fakes.h"
#include "testing/anthropic_wire.h"
#include "testing/conversation_parts.h"
#include "testing/gemini_wire.h"
#include "testing/loopback_server.h"
#include "testing/openai_wire.h"
#include "testing/strict_conversations.h"
#include "testing/test_database.h"
#include "testing/whole_run.h"

namespace {

using ::testing::HasSubstr;
using tolvar::agent_core::kUnansweredCallText;
using tolvar::records::Message;
using tolvar::records::Part;
using tolvar::records::ProviderId;
using tolvar::records::Role;
using tolvar::testing::LoopbackServer;
using tolvar::testing::RecordedRequest;
using tolvar::testing::Reply;
using tolvar::testing::TempFolder;
namespace ae = tolvar::records::agent_event;
namespace json = tolvar::base::json;
namespace records = tolvar::records;
namespace testing = tolvar::testing;
namespace app = tolvar::app;

// --- the services' rules -------------------------------------------------------------------------

struct RuleCase {
  const char* name;
  std::function<std::optional<Reply>(std::string_view)> refusal;
  std::string body;
  // A piece of the error the service answers with; empty when it accepts the body.
  std::string error;
};

// The error body of a refusal, or the empty text when the body is accepted.
std::string refusal_text(const RuleCase& c) {
  std::optional<Reply> refused = c.refusal(c.body);
  if (!refused) return {};
  EXPECT_EQ(refused->status(), 400);
  std::string body;
  for (const Reply::Step& step : refused->steps())
    if (const auto* send = std::get_if<Reply::Send>(&step)) body += send->bytes;
  return body;
}

// The strict servers refuse exactly what the services refuse, so a run they serve to the end sent
// nothing a service would have turned down.
TEST(StrictConversations, TheServersRefuseWhatTheServicesRefuse) {
  const auto openai = testing::openai_refusal;
  const auto anthropic = testing::anthropic_refusal;
  const auto gemini = testing::gemini_refusal;
  const std::string openai_call =
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"fs_read","arguments":"{}"}}]})";
  const std::string anthropic_use =
      R"({"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"fs_read","input":{}}]})";
  const std::string anthropic_result =
      R"({"type":"tool_result","tool_use_id":"c1","content":[],"is_error":true})";
  const std::string gemini_call =
      R"({"role":"model","parts":[{"functionCall":{"id":"c1","name":"fs_read","args":{}}}]})";
  const std::string gemini_response =
      R"({"functionResponse":{"id":"c1","name":"fs_read","response":{"error":"x"}}})";
  const std::vector<RuleCase> cases = {
      {"openai: a call answered", openai,
       fmt::format(
           R"({{"messages":[{{"role":"user","content":"a"}},{},{{"role":"tool","tool_call_id":"c1","content":"x"}},{{"role":"user","content":"b"}}]}})",
           openai_call),
       ""},
      {"openai: two user messages in a row", openai,
       R"({"messages":[{"role":"user","content":"a"},{"role":"user","content":"b"}]})", ""},
      {"openai: a call followed by a user message", openai,
       fmt::format(R"({{"messages":[{{"role":"user","content":"a"}},{},{{"role":"user","content":"b"}}]}})",
                   openai_call),
       "The following tool_call_ids did not have response messages: c1"},
      {"openai: a result that answers no call", openai,
       R"({"messages":[{"role":"user","content":"a"},{"role":"tool","tool_call_id":"c1","content":"x"}]})",
       "messages with role 'tool' must be a response to a preceeding message with 'tool_calls'"},
      {"anthropic: a tool_use answered", anthropic,
       fmt::format(
           R"({{"messages":[{{"role":"user","content":[{{"type":"text","text":"a"}}]}},{},{{"role":"user","content":[{},{{"type":"text","text":"b"}}]}}]}})",
           anthropic_use, anthropic_result),
       ""},
      {"anthropic: a tool_use followed by text only", anthropic,
       fmt::format(
           R"({{"messages":[{{"role":"user","content":[{{"type":"text","text":"a"}}]}},{},{{"role":"user","content":[{{"type":"text","text":"b"}}]}}]}})",
           anthropic_use),
       "`tool_use` ids were found without `tool_result` blocks immediately after: c1"},
      {"anthropic: two user turns in a row", anthropic,
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"}]},{"role":"user","content":[{"type":"text","text":"b"}]}]})",
       "roles must alternate"},
      {"anthropic: a result that answers no tool_use", anthropic,
       fmt::format(R"({{"messages":[{{"role":"user","content":[{}]}}]}})", anthropic_result),
       "unexpected `tool_use_id` found in `tool_result` blocks: c1"},
      {"gemini: a call answered", gemini,
       fmt::format(
           R"({{"contents":[{{"role":"user","parts":[{{"text":"a"}}]}},{},{{"role":"user","parts":[{},{{"text":"b"}}]}}]}})",
           gemini_call, gemini_response),
       ""},
      {"gemini: a call followed by text only", gemini,
       fmt::format(
           R"({{"contents":[{{"role":"user","parts":[{{"text":"a"}}]}},{},{{"role":"user","parts":[{{"text":"b"}}]}}]}})",
           gemini_call),
       "the number of function response parts is equal to the number of function call parts"},
      {"gemini: two user contents in a row", gemini,
       R"({"contents":[{"role":"user","parts":[{"text":"a"}]},{"role":"user","parts":[{"text":"b"}]}]})",
       "alternate between user and model"},
      {"gemini: a response that follows no call", gemini,
       fmt::format(R"({{"contents":[{{"role":"user","parts":[{}]}}]}})", gemini_response),
       "function response turn comes immediately after a function call turn"},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string refused = refusal_text(c);
    if (c.error.empty())
      EXPECT_EQ(refused, "");
    else
      EXPECT_THAT(refused, HasSubstr(c.error));
  }
}

// --- the wire formats ----------------------------------------------------------------------------

constexpr std::string_view kCompleted = R"({"kind":"completed"})";

// What a request asks of the model now: the texts of the user's latest turn, in order, or that the turn
// carries the result of a call. A user message that follows another directly is of the same turn (the
// OpenAI format sends both; the others merge them into one).
struct LatestTurn {
  bool result = false;
  std::vector<std::string> texts;
};

struct WireFormat {
  const char* name;
  ProviderId provider;
  std::string model;
  /// The base URL's path on the loopback server.
  std::string base_path;
  std::function<std::optional<Reply>(std::string_view)> refusal;
  std::function<Reply(std::string_view)> text_answer;
  /// An answer of a text and one call: (text, call id, tool, arguments as JSON).
  std::function<Reply(std::string_view, std::string_view, std::string_view, std::string_view)> call_answer;
  /// What a request's body asks of the model now.
  std::function<LatestTurn(const json::Value&)> latest_turn;
};

void PrintTo(const WireFormat& format, std::ostream* out) {
  *out << format.name;
}

Reply openai_text(std::string_view text) {
  return testing::openai_stream_reply(
      {testing::sse_data(testing::text_chunk(text)), testing::sse_data(testing::finish_chunk("stop")),
       testing::sse_data(testing::usage_chunk(R"({"prompt_tokens":50,"completion_tokens":3})")),
       testing::sse_done()});
}
Reply anthropic_text(std::string_view text) {
  return testing::anthropic_stream_reply({testing::message_start(), testing::text_block_start(0),
                                          testing::text_delta(0, text), testing::block_stop(0),
                                          testing::message_delta("end_turn", R"({"output_tokens":3})"),
                                          testing::message_stop()});
}
Reply gemini_text(std::string_view text) {
  return testing::gemini_stream_reply(
      {testing::gemini_text(text),
       testing::gemini_finish("STOP", R"({"promptTokenCount":50,"candidatesTokenCount":3})")});
}

// An empty text makes an answer of the call alone.
Reply openai_call(std::string_view text, std::string_view id, std::string_view tool, std::string_view args) {
  std::vector<std::string> chunks;
  if (!text.empty()) chunks.push_back(testing::sse_data(testing::text_chunk(text)));
  chunks.push_back(testing::sse_data(testing::tool_call_chunk(0, id, tool, args)));
  chunks.push_back(testing::sse_data(testing::finish_chunk("tool_calls")));
  chunks.push_back(testing::sse_data(testing::usage_chunk(R"({"prompt_tokens":50,"completion_tokens":3})")));
  chunks.push_back(testing::sse_done());
  return testing::openai_stream_reply(chunks);
}
Reply anthropic_call(std::string_view text, std::string_view id, std::string_view tool,
                     std::string_view args) {
  std::vector<std::string> events{testing::message_start()};
  std::uint64_t block = 0;
  if (!text.empty()) {
    events.insert(events.end(),
                  {testing::text_block_start(0), testing::text_delta(0, text), testing::block_stop(0)});
    block = 1;
  }
  events.insert(events.end(),
                {testing::tool_use_block_start(block, id, tool), testing::input_json_delta(block, args),
                 testing::block_stop(block), testing::message_delta("tool_use", R"({"output_tokens":3})"),
                 testing::message_stop()});
  return testing::anthropic_stream_reply(events);
}
Reply gemini_call(std::string_view text, std::string_view id, std::string_view tool, std::string_view args) {
  std::vector<std::string> chunks;
  if (!text.empty()) chunks.push_back(testing::gemini_text(text));
  chunks.push_back(testing::gemini_function_call(tool, args, id));
  chunks.push_back(testing::gemini_finish("STOP", R"({"promptTokenCount":50,"candidatesTokenCount":3})"));
  return testing::gemini_stream_reply(chunks);
}

// The texts of an OpenAI message's content: the text itself, or its text parts.
void add_openai_texts(const json::Value& content, std::vector<std::string>& texts) {
  if (content.is_string()) {
    texts.push_back(content.get<std::string>());
    return;
  }
  if (!content.is_array()) return;
  for (const json::Value& part : content)
    if (part.value("type", "") == "text") texts.push_back(part.value("text", ""));
}
LatestTurn openai_turn(const json::Value& body) {
  LatestTurn turn;
  const json::Value& messages = body.at("messages");
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    const std::string role = message->value("role", "");
    if (role == "tool") turn.result = true;
    if (role != "user") break;
    std::vector<std::string> texts;
    add_openai_texts(message->value("content", json::Value()), texts);
    turn.texts.insert(turn.texts.begin(), texts.begin(), texts.end());
  }
  return turn;
}
// Anthropic and Gemini: the last entry of `list` when it is the user's, its `parts_key` holding text
// parts under `text` and results under `result_key`.
LatestTurn merged_turn(const json::Value& list, std::string_view parts_key, std::string_view result_key) {
  LatestTurn turn;
  if (list.empty() || list.back().value("role", "") != "user") return turn;
  for (const json::Value& part : list.back().at(parts_key)) {
    if (part.contains(result_key) || part.value("type", "") == result_key) turn.result = true;
    if (part.contains("text")) turn.texts.push_back(part.at("text").get<std::string>());
  }
  return turn;
}
LatestTurn anthropic_turn(const json::Value& body) {
  return merged_turn(body.at("messages"), "content", "tool_result");
}
LatestTurn gemini_turn(const json::Value& body) {
  return merged_turn(body.at("contents"), "parts", "functionResponse");
}

const WireFormat kOpenAi{"OpenAiCompatible",
                         ProviderId::OpenRouter,
                         "vendor/model-1",
                         "/api/v1",
                         testing::openai_refusal,
                         openai_text,
                         openai_call,
                         openai_turn};
const WireFormat kAnthropic{"Anthropic",
                            ProviderId::Anthropic,
                            std::string(testing::kAnthropicModel),
                            "/v1",
                            testing::anthropic_refusal,
                            anthropic_text,
                            anthropic_call,
                            anthropic_turn};
const WireFormat kGemini{"Gemini",    ProviderId::Gemini, "gemini-test", "/v1beta", testing::gemini_refusal,
                         gemini_text, gemini_call,        gemini_turn};

// --- what a stopped program leaves in the store --------------------------------------------------

Message stored(std::string id, Role role, std::vector<Part> parts) {
  return Message{.id = std::move(id), .role = role, .parts = std::move(parts)};
}
Message user(std::string id, std::string text) {
  return stored(std::move(id), Role::User, {testing::text(std::move(text))});
}
// An assistant message asking for fs_read once per call id, as a run stores it before running the calls.
Message asking(std::string id, const std::vector<std::string>& call_ids) {
  std::vector<Part> parts{testing::text("Let me read it.")};
  for (const std::string& call : call_ids)
    parts.push_back(testing::tool_call(call, "fs_read", R"({"path":"notes.txt"})"));
  Message message = stored(std::move(id), Role::Assistant, std::move(parts));
  message.model_requested = message.model_actual = "some-model";
  return message;
}
Message results(std::string id, const std::vector<std::string>& call_ids) {
  std::vector<Part> parts;
  for (const std::string& call : call_ids)
    parts.push_back(testing::tool_result(call, "fs_read", {testing::text("a line")}));
  return stored(std::move(id), Role::Tool, std::move(parts));
}

// The answer a launch stores for a call without its result.
Message unknown_result(std::string id, std::string call) {
  return stored(std::move(id), Role::Tool,
                {testing::tool_result(std::move(call), "fs_read",
                                      {testing::text(std::string(kUnansweredCallText))}, true)});
}

struct LeftBehind {
  const char* name;
  std::vector<Message> session;
  /// The roles and ids of the session's messages after the next run, "*" for an id the run made.
  std::vector<std::pair<Role, std::string>> after;
  /// The calls whose results the launch added, in order.
  std::vector<std::string> answered_calls;
};

const std::vector<LeftBehind> kLeftBehind = {
    {"killed while the tool ran",
     {user("u1", "Read notes.txt"), asking("a1", {"c1"})},
     {{Role::User, "u1"},
      {Role::Assistant, "a1"},
      {Role::Tool, "*"},
      {Role::User, "*"},
      {Role::Assistant, "*"}},
     {"c1"}},
    {"killed while the second of two tools ran, the first result stored",
     {user("u1", "Read notes.txt twice"), asking("a1", {"c1", "c2"}), results("t1", {"c1"})},
     {{Role::User, "u1"},
      {Role::Assistant, "a1"},
      {Role::Tool, "t1"},
      {Role::Tool, "*"},
      {Role::User, "*"},
      {Role::Assistant, "*"}},
     {"c2"}},
    {"a user message stored after the unanswered call",
     {user("u1", "Read notes.txt"), asking("a1", {"c1"}), user("u2", "Are you there?")},
     {{Role::User, "u1"},
      {Role::Assistant, "a1"},
      {Role::Tool, "*"},
      {Role::User, "u2"},
      {Role::User, "*"},
      {Role::Assistant, "*"}},
     {"c1"}},
    {"a result stored after a later user message (as two runs at once once stored it)",
     {user("u1", "Read notes.txt"), asking("a1", {"c1"}), user("u2", "Are you there?"),
      results("t1", {"c1"})},
     {{Role::User, "u1"},
      {Role::Assistant, "a1"},
      {Role::Tool, "*"},
      {Role::User, "u2"},
      {Role::Tool, "t1"},
      {Role::User, "*"},
      {Role::Assistant, "*"}},
     {"c1"}},
    {"that call answered since, in its place, and the result still after the later user message",
     {user("u1", "Read notes.txt"), asking("a1", {"c1"}), unknown_result("t0", "c1"),
      user("u2", "Are you there?"), results("t1", {"c1"})},
     {{Role::User, "u1"},
      {Role::Assistant, "a1"},
      {Role::Tool, "t0"},
      {Role::User, "u2"},
      {Role::Tool, "t1"},
      {Role::User, "*"},
      {Role::Assistant, "*"}},
     {}},
    {"killed before the answer",
     {user("u1", "Hello")},
     {{Role::User, "u1"}, {Role::User, "*"}, {Role::Assistant, "*"}},
     {}},
    {"killed before the answer to a message after a finished tool call",
     {user("u1", "Read notes.txt"), asking("a1", {"c1"}), results("t1", {"c1"}), user("u2", "And now?")},
     {{Role::User, "u1"},
      {Role::Assistant, "a1"},
      {Role::Tool, "t1"},
      {Role::User, "u2"},
      {Role::User, "*"},
      {Role::Assistant, "*"}},
     {}},
};

// --- the runs ------------------------------------------------------------------------------------

class SessionRecovery : public ::testing::TestWithParam<WireFormat> {
 protected:
  void SetUp() override {
    auto started = LoopbackServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    server->set_handler([this](const RecordedRequest& request) {
      const WireFormat& format = GetParam();
      std::lock_guard lock(m_mutex);
      if (std::optional<Reply> refused = format.refusal(request.body)) {
        m_refused.push_back(request.body);
        return std::move(*refused);
      }
      return m_answer ? m_answer(request.body) : format.text_answer("Carrying on.");
    });
  }

  /// Answers every accepted request with `answer` of its body from now on.
  void answer_with(std::function<Reply(const std::string&)> answer) {
    std::lock_guard lock(m_mutex);
    m_answer = std::move(answer);
  }

  /// A fresh data folder whose session holds `messages`, as the stopped program left them.
  void leave_behind(const std::vector<Message>& messages) {
    data = std::make_unique<TempFolder>();
    auto opened = testing::RunServices::open(
        data->path(),
        testing::RunClocks{.utc = &clock.utc(), .monotonic = &clock.monotonic(), .uuids = &uuids});
    ASSERT_TRUE(opened) << opened.error();
    services = std::move(*opened);
    records::AppSettings settings = services->settings();
    settings.fallback.chain = {{GetParam().provider, GetParam().model}};
    services->use_settings(std::move(settings));
    auto session = services->store->insert_session("Left behind");
    ASSERT_TRUE(session) << session.error().text();
    session_id = session->id;
    auto appended = services->store->append_message(session_id, messages);
    ASSERT_TRUE(appended) << appended.error().text();
  }

  /// The launch of `text` in the session, as send_message does it.
  std::expected<testing::PreparedRun, std::string> launch(std::string text) {
    return testing::prepare_run(
        *services, testing::RunLaunch{.session_id = session_id,
                                      .text = std::move(text),
                                      .providers = testing::provider_map(GetParam().provider,
                                                                         server->url(GetParam().base_path),
                                                                         "test-key", /*attribution=*/false)});
  }

  /// Sends `text` to the session and runs the run to its end; its outcome.
  records::RunOutcome send(std::string text) {
    auto prepared = launch(std::move(text));
    EXPECT_TRUE(prepared) << prepared.error();
    if (!prepared) return records::run_outcome::Cancelled{};
    testing::RecordingEventSink events;
    testing::run_to_end(*services, std::move(*prepared), events);
    return outcome_of(events);
  }

  static records::RunOutcome outcome_of(const testing::RecordingEventSink& events) {
    for (const records::AgentEvent& event : events.events())
      if (const auto* finished = std::get_if<ae::RunFinished>(&event)) return finished->outcome;
    ADD_FAILURE() << "no run_finished";
    return records::run_outcome::Cancelled{};
  }

  std::vector<std::string> refused() {
    std::lock_guard lock(m_mutex);
    return m_refused;
  }

  /// The runs' workspace, with every command of shell_exec asked of the user first.
  std::filesystem::path asking_before_commands() {
    records::AppSettings settings = services->settings();
    settings.approvals.per_tool["shell_exec"] = records::ToolRule::Ask;
    services->use_settings(std::move(settings));
    const std::filesystem::path workspace = data->path() / "workspace";
    std::filesystem::create_directories(workspace);
    return workspace;
  }

  /// The id of the latest question the run asked; empty when it asked none.
  static std::string question_of(const testing::RecordingEventSink& events) {
    std::string question;
    for (const records::AgentEvent& event : events.events())
      if (const auto* pending = std::get_if<ae::ApprovalPending>(&event)) question = pending->request.id;
    return question;
  }

  /// Launches `text` and runs it on `thread`, its events to `events`, until it asks the user; the
  /// question's id, empty when it asked none.
  std::string start_until_question(std::string text, std::thread& thread,
                                   testing::RecordingEventSink& events) {
    auto launched = launch(std::move(text));
    EXPECT_TRUE(launched) << launched.error();
    if (!launched) return {};
    thread = std::thread([this, &events, run = std::move(*launched)]() mutable {
      testing::run_to_end(*services, std::move(run), events);
    });
    if (!events.wait_for_event<ae::ApprovalPending>(std::chrono::seconds(30))) return {};
    return question_of(events);
  }

  tolvar::base::runtime::ManualClock clock;
  tolvar::base::runtime::CountingUuidSource uuids;
  std::unique_ptr<LoopbackServer> server;
  std::unique_ptr<TempFolder> data;
  std::unique_ptr<testing::RunServices> services;
  std::string session_id;

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_refused;
  std::function<Reply(const std::string&)> m_answer;
};

// Each way a stopped program leaves a session: the next message runs to its end, every request keeps
// the service's rules, the model reads that each unanswered call may have run, and the chat, loaded again,
// shows the same error result in the call's place.
TEST_P(SessionRecovery, TheNextMessageOfASessionLeftBehindRunsToItsEnd) {
  for (const LeftBehind& c : kLeftBehind) {
    SCOPED_TRACE(c.name);
    leave_behind(c.session);
    const std::size_t requests_before = server->requests().size();
    EXPECT_EQ(json::to_json(send("Please go on")), kCompleted);
    EXPECT_THAT(refused(), ::testing::IsEmpty());
    const std::vector<RecordedRequest> requests = server->requests();
    ASSERT_EQ(requests.size(), requests_before + 1);
    const std::string& body = requests.back().body;
    EXPECT_THAT(body, HasSubstr("Please go on"));
    const bool answered_before = std::ranges::any_of(c.session, [](const Message& m) {
      return json::to_json(m).find(kUnansweredCallText) != std::string::npos;
    });
    EXPECT_EQ(body.find(kUnansweredCallText) != std::string::npos,
              answered_before || !c.answered_calls.empty())
        << body;

    auto loaded = services->store->load_messages(session_id);
    ASSERT_TRUE(loaded) << loaded.error().text();
    ASSERT_EQ(loaded->size(), c.after.size());
    std::vector<std::string> answered;
    for (std::size_t i = 0; i < c.after.size(); ++i) {
      SCOPED_TRACE(i);
      const Message& message = (*loaded)[i];
      EXPECT_EQ(message.role, c.after[i].first);
      if (c.after[i].second != "*") {
        EXPECT_EQ(message.id, c.after[i].second);
      }
      const bool left = std::ranges::any_of(c.session, [&](const Message& m) { return m.id == message.id; });
      if (message.role != Role::Tool || left) continue;
      for (const Part& part : message.parts) {
        const auto& result = std::get<records::part::ToolResult>(part);
        EXPECT_EQ(result,
                  std::get<records::part::ToolResult>(testing::tool_result(
                      result.call_id, "fs_read", {testing::text(std::string(kUnansweredCallText))}, true)));
        answered.push_back(result.call_id);
      }
    }
    EXPECT_EQ(answered, c.answered_calls);
    services.reset();
  }
}

// --- runs of one session at once ------------------------------------------------------------------

// What is wrong with the order of a stored session, for every wire format: each call must be answered
// once, by the tool messages right after its message, and each result must answer a call of the
// assistant message before its tool messages. Empty when nothing is.
std::vector<std::string> order_faults(const std::vector<Message>& session) {
  std::vector<std::string> faults;
  for (std::size_t i = 0; i < session.size(); ++i) {
    if (session[i].role == Role::Tool) {
      if (i == 0 || (session[i - 1].role != Role::Assistant && session[i - 1].role != Role::Tool))
        faults.push_back(fmt::format("tool message {} follows no call", session[i].id));
      continue;
    }
    if (session[i].role != Role::Assistant) continue;
    std::vector<std::string> calls;
    for (const Part& part : session[i].parts)
      if (const auto* call = std::get_if<records::ToolCall>(&part)) calls.push_back(call->id);
    std::vector<std::string> results;
    for (std::size_t next = i + 1; next < session.size() && session[next].role == Role::Tool; ++next)
      for (const Part& part : session[next].parts)
        results.push_back(std::get<records::part::ToolResult>(part).call_id);
    std::ranges::sort(calls);
    std::ranges::sort(results);
    if (calls != results)
      faults.push_back(fmt::format("message {} makes the calls {} and is answered by {}", session[i].id,
                                   fmt::join(calls, ","), fmt::join(results, ",")));
  }
  return faults;
}

// The threads of the runs of one round. A round cut short by a failed assertion stops its runs before it
// leaves them.
struct RunThreads {
  testing::RunServices& services;
  std::thread first{};
  std::thread second{};

  void join() {
    for (std::thread* run : {&first, &second})
      if (run->joinable()) run->join();
  }
  ~RunThreads() {
    if (first.joinable() || second.joinable()) services.state().runs.stop_all();
    join();
  }
};

// A second message is sent while the session's first run waits on a question (as from a second tab, or a
// page whose reload lost a reply); the question is answered, and a third message is sent. Every request
// of the three runs is one the service accepts (the first run's call, unanswered while it waits, is left
// out of the second run's), and the session holds each run's messages in one piece, every call
// answered once, right after it, with its real result. In half the rounds the second run ends before the
// question is answered; in the others both go on at once and end in either order.
TEST_P(SessionRecovery, MessagesSentWhileARunWaitsOnAQuestion) {
  leave_behind({});
  records::AppSettings settings = services->settings();
  settings.approvals.per_tool["fs_read"] = records::ToolRule::Ask;
  services->use_settings(std::move(settings));
  const std::filesystem::path workspace = data->path() / "workspace";
  std::filesystem::create_directories(workspace / "listed");
  std::ofstream(workspace / "notes.txt") << "NOTES-CONTENT\n";
  std::ofstream(workspace / "listed" / "LISTED-FILE") << "x";
  const WireFormat& format = GetParam();
  // The model: the first message reads notes.txt (which asks the user), the second lists a folder, the
  // third is answered at once; each run ends with a text once it has its result.
  answer_with([&format](const std::string& body) {
    const auto has = [&](std::string_view marker) { return body.find(marker) != std::string::npos; };
    if (has("THIRD-MESSAGE")) return format.text_answer("Third answered.");
    if (has("SECOND-MESSAGE"))
      return has("LISTED-FILE")
                 ? format.text_answer("Second answered.")
                 : format.call_answer("Let me list it.", "call_second", "fs_list", R"({"path":"listed"})");
    return has("NOTES-CONTENT")
               ? format.text_answer("First answered.")
               : format.call_answer("Let me read it.", "call_first", "fs_read", R"({"path":"notes.txt"})");
  });

  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto session = services->store->insert_session("Two runs at once");
    ASSERT_TRUE(session) << session.error().text();
    session_id = session->id;
    services->approver->add_answer(std::nullopt);  // the question waits for the test

    auto first = launch("FIRST-MESSAGE");
    ASSERT_TRUE(first) << first.error();
    testing::RecordingEventSink first_events;
    testing::RecordingEventSink second_events;
    RunThreads runs{*services};
    runs.first = std::thread([&, run = std::move(*first)]() mutable {
      testing::run_to_end(*services, std::move(run), first_events);
    });
    ASSERT_TRUE(first_events.wait_for_event<ae::ApprovalPending>(std::chrono::seconds(30)));
    const std::string question = question_of(first_events);

    auto second = launch("SECOND-MESSAGE");
    ASSERT_TRUE(second) << second.error();
    if (round % 2 == 0) {
      testing::run_to_end(*services, std::move(*second), second_events);
    } else {
      runs.second = std::thread([&, run = std::move(*second)]() mutable {
        testing::run_to_end(*services, std::move(run), second_events);
      });
    }
    ASSERT_TRUE(
        services->state().broker->resolve_approval(question, records::approval_response::ApproveOnce{}));
    runs.join();
    EXPECT_EQ(json::to_json(outcome_of(first_events)), kCompleted);
    EXPECT_EQ(json::to_json(outcome_of(second_events)), kCompleted);

    EXPECT_EQ(json::to_json(send("THIRD-MESSAGE")), kCompleted);
    EXPECT_THAT(refused(), ::testing::IsEmpty());
    for (const RecordedRequest& request : server->requests()) {
      if (request.body.find("SECOND-MESSAGE") != std::string::npos &&
          request.body.find("THIRD-MESSAGE") == std::string::npos) {
        EXPECT_EQ(request.body.find("call_first"), std::string::npos) << request.body;
      }
    }
    auto loaded = services->store->load_messages(session_id);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_THAT(order_faults(*loaded), ::testing::IsEmpty());
    std::vector<std::string> shown;
    for (const Message& message : *loaded) {
      std::string line = json::to_json(message.role);
      for (const Part& part : message.parts) {
        if (const auto* text = std::get_if<records::part::Text>(&part)) line += " " + text->text;
        if (const auto* call = std::get_if<records::ToolCall>(&part)) line += " " + call->id;
        if (const auto* result = std::get_if<records::part::ToolResult>(&part))
          line += fmt::format(" {}{}", result->call_id, result->is_error ? " (error)" : "");
      }
      shown.push_back(std::move(line));
    }
    EXPECT_THAT(shown, ::testing::ElementsAre(
                           R"("user" FIRST-MESSAGE)", R"("assistant" Let me read it. call_first)",
                           R"("tool" call_first)", R"("assistant" First answered.)",
                           R"("user" SECOND-MESSAGE)", R"("assistant" Let me list it. call_second)",
                           R"("tool" call_second)", R"("assistant" Second answered.)",
                           R"("user" THIRD-MESSAGE)", R"("assistant" Third answered.)"));
    if (HasFailure()) break;
  }
}

// A message is sent while another run of the chat waits on a question, to a model that acts on the whole
// of the user's latest turn: handed the waiting run's message without the call made for it, it would
// ask for that command again, and approving both questions would run it twice. The second run's
// requests carry no request of the waiting run without its call; approved, each command runs once, in
// either order of the answers, and the chat, stored, goes on.
TEST_P(SessionRecovery, AMessageSentWhileAnotherRunWaitsIsNotHandedThatRunsRequest) {
  leave_behind({});
  const std::filesystem::path workspace = asking_before_commands();
  const WireFormat& format = GetParam();
  std::mutex calls_mutex;
  int calls = 0;
  // "RUN X" asks for the command that appends "X-ran" to side.txt, in a call of its own.
  answer_with([&](const std::string& body) {
    const LatestTurn turn = format.latest_turn(json::parse(body).value());
    if (turn.result || turn.texts.empty() || !turn.texts.front().starts_with("RUN "))
      return format.text_answer("Done.");
    const std::string who = turn.texts.front().substr(4);
    std::lock_guard lock(calls_mutex);
    const std::string args = fmt::format(R"({{"command":"echo {}-ran >> side.txt"}})", who);
    return format.call_answer("", fmt::format("call_{}_{}", who, ++calls), "shell_exec", args);
  });

  for (const bool waiting_run_answered_first : {true, false}) {
    SCOPED_TRACE(waiting_run_answered_first ? "the waiting run answered first"
                                            : "the later run answered first");
    auto session = services->store->insert_session("Two commands");
    ASSERT_TRUE(session) << session.error().text();
    session_id = session->id;
    std::filesystem::remove(workspace / "side.txt");
    const std::size_t requests_before = server->requests().size();
    services->approver->add_answer(std::nullopt);
    services->approver->add_answer(std::nullopt);

    testing::RecordingEventSink first_events;
    testing::RecordingEventSink second_events;
    RunThreads runs{*services};
    std::vector<std::string> questions = {start_until_question("RUN A", runs.first, first_events),
                                          start_until_question("RUN B", runs.second, second_events)};
    ASSERT_THAT(questions, ::testing::Each(::testing::Not(::testing::IsEmpty())));
    if (!waiting_run_answered_first) std::ranges::reverse(questions);
    for (const std::string& question : questions)
      ASSERT_TRUE(
          services->state().broker->resolve_approval(question, records::approval_response::ApproveOnce{}));
    runs.join();
    EXPECT_EQ(json::to_json(outcome_of(first_events)), kCompleted);
    EXPECT_EQ(json::to_json(outcome_of(second_events)), kCompleted);

    std::ifstream side(workspace / "side.txt");
    std::vector<std::string> ran;
    for (std::string line; std::getline(side, line);)
      ran.push_back(line);
    EXPECT_THAT(ran, ::testing::UnorderedElementsAre("A-ran", "B-ran"));

    const std::vector<RecordedRequest> requests = server->requests();
    for (std::size_t i = requests_before; i < requests.size(); ++i) {
      const std::string& body = requests[i].body;
      if (body.find("RUN B") == std::string::npos) continue;
      const bool carries_first = body.find("RUN A") != std::string::npos;
      EXPECT_TRUE(!carries_first || body.find("call_A_") != std::string::npos) << body;
    }
    EXPECT_EQ(json::to_json(send("Thanks")), kCompleted);
    EXPECT_THAT(refused(), ::testing::IsEmpty());
    auto loaded = services->store->load_messages(session_id);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_THAT(order_faults(*loaded), ::testing::IsEmpty());
    if (HasFailure()) break;
  }
}

// A chat is deleted while its run waits on a question: the run is stopped first, its question
// withdrawn (approving it now finds nothing to approve, and its command never runs), nothing more of it
// is stored, and no message can be sent to the chat any more.
TEST_P(SessionRecovery, DeletingAChatStopsItsRunsAndWithdrawsTheirQuestions) {
  leave_behind({});
  const std::filesystem::path workspace = asking_before_commands();
  const WireFormat& format = GetParam();
  answer_with([&format](const std::string& body) {
    if (format.latest_turn(json::parse(body).value()).result) return format.text_answer("Done.");
    return format.call_answer("", "call_1", "shell_exec", R"({"command":"echo ran > deleted.txt"})");
  });
  services->approver->add_answer(std::nullopt);
  testing::RecordingEventSink events;
  RunThreads runs{*services};
  const std::string question = start_until_question("Run it", runs.first, events);
  ASSERT_FALSE(question.empty());

  app::AppState& state = services->state();
  ASSERT_TRUE(app::delete_session(*state.session_messages, state.runs, session_id));
  ASSERT_TRUE(events.wait_for_event<ae::RunFinished>(std::chrono::seconds(30)));
  runs.join();
  EXPECT_EQ(json::to_json(outcome_of(events)), R"({"kind":"cancelled"})");
  EXPECT_FALSE(state.broker->resolve_approval(question, records::approval_response::ApproveOnce{}));
  EXPECT_FALSE(std::filesystem::exists(workspace / "deleted.txt"));
  EXPECT_EQ(state.session_messages->live_runs_in(session_id), 0u);
  EXPECT_THAT(services->store->load_messages(session_id).value(), ::testing::IsEmpty());
  EXPECT_EQ(launch("Are you there?").error(), "sqlite: FOREIGN KEY constraint failed");
}

INSTANTIATE_TEST_SUITE_P(WireFormats, SessionRecovery, ::testing::Values(kOpenAi, kAnthropic, kGemini),
                         [](const ::testing::TestParamInfo<WireFormat>& info) { return info.param.name; });

}  // namespace
