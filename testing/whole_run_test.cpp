// Whole agent runs over the real pieces: the OpenAI-compatible client against the loopback server, the
// SQLite store, the price table and budgets, the approval decision and broker, the fallback state and
// the file tools, launched and stored the way the application does it. The clock is a manual one, so
// retry waits and the cost reconciliation's waits take no real time.

#include "testing/whole_run.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/runtime/manual_clock.h"
#include "base/runtime/uuid_source.h"
#include "records/agent_event.h"
#include "testing/agent_fakes.h"
#include "testing/app_fixture.h"
#include "testing/loopback_server.h"
#include "testing/openai_wire.h"
#include "testing/test_database.h"
#include "testing/without_proxies.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using tolvar::records::ProviderId;
using tolvar::testing::LoopbackServer;
using tolvar::testing::RawDatabase;
using tolvar::testing::RecordedRequest;
using tolvar::testing::Reply;
using tolvar::testing::Rows;
using tolvar::testing::TempFolder;
namespace ae = tolvar::records::agent_event;
namespace json = tolvar::base::json;
namespace records = tolvar::records;
namespace testing = tolvar::testing;
namespace wire = tolvar::testing;

constexpr std::string_view kModel = "vendor/model-1";
constexpr std::string_view kOtherModel = "vendor/model-2";

json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// The "type" of every event, in order.
std::vector<std::string> event_types(const std::vector<records::AgentEvent>& events) {
  std::vector<std::string> types;
  for (const records::AgentEvent& event : events)
    types.push_back(parse(json::to_json(event))["type"].get<std::string>());
  return types;
}

template <typename T>
std::vector<T> events_of(const std::vector<records::AgentEvent>& events) {
  std::vector<T> found;
  for (const records::AgentEvent& event : events)
    if (const T* e = std::get_if<T>(&event)) found.push_back(*e);
  return found;
}

using tolvar::testing::eventually;

// --- what the provider answers ---------------------------------------------------------------------

std::string usage_json(int prompt, int completion, double cost) {
  return fmt::format(R"({{"prompt_tokens":{},"completion_tokens":{},"cost":{}}})", prompt, completion, cost);
}

/// A streamed answer of `text`, with usage, the finish reason and the end marker.
Reply text_answer(std::string_view text, std::string_view model = kModel) {
  return wire::openai_stream_reply(
      {wire::sse_comment("OPENROUTER PROCESSING"), wire::sse_data(wire::text_chunk(text, "gen-2", model)),
       wire::sse_data(wire::finish_chunk("stop", "gen-2")),
       wire::sse_data(wire::usage_chunk(usage_json(900, 5, 0.0002), "gen-2")), wire::sse_done()});
}

/// A streamed answer asking for fs_write with `arguments`, spread over three chunks: the id and name come
/// with the first fragment only, as providers send them.
Reply write_call(std::string_view call_id, std::string_view arguments) {
  const std::size_t cut1 = arguments.size() / 3, cut2 = 2 * arguments.size() / 3;
  return wire::openai_stream_reply(
      {wire::sse_data(wire::tool_call_chunk(0, call_id, "fs_write", arguments.substr(0, cut1))),
       wire::sse_data(
           wire::tool_call_chunk(0, std::nullopt, std::nullopt, arguments.substr(cut1, cut2 - cut1))),
       wire::sse_data(wire::tool_call_chunk(0, std::nullopt, std::nullopt, arguments.substr(cut2))),
       wire::sse_data(wire::finish_chunk("tool_calls")),
       wire::sse_data(wire::usage_chunk(usage_json(1200, 40, 0.0011))), wire::sse_done()});
}

/// A streamed answer asking for shell_exec with `arguments`, in one chunk.
Reply shell_call(std::string_view call_id, std::string_view arguments) {
  return wire::openai_stream_reply(
      {wire::sse_data(wire::tool_call_chunk(0, call_id, "shell_exec", arguments)),
       wire::sse_data(wire::finish_chunk("tool_calls")),
       wire::sse_data(wire::usage_chunk(usage_json(1200, 40, 0.0011))), wire::sse_done()});
}

/// A streamed answer asking for fs_read of `path`. The end of the chunked framing comes a little after
/// the final event.
Reply read_call(std::string_view call_id, std::string_view path) {
  Reply reply = wire::openai_stream_reply(
      {wire::sse_data(wire::tool_call_chunk(0, call_id, "fs_read", fmt::format(R"({{"path":"{}"}})", path))),
       wire::sse_data(wire::finish_chunk("tool_calls")),
       wire::sse_data(wire::usage_chunk(usage_json(1100, 12, 0.0009))), wire::sse_done()});
  reply.pause(20ms);
  return reply;
}

/// The names of the tools a chat request offers.
std::vector<std::string> offered_tools(const json::Value& body) {
  std::vector<std::string> names;
  for (const json::Value& tool : body["tools"])
    names.push_back(tool["function"]["name"].get<std::string>());
  return names;
}

// --- the fixture -----------------------------------------------------------------------------------

class WholeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = LoopbackServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    // Chat requests and generation lookups each take the next reply of their own script.
    server->set_handler([this](const RecordedRequest& request) {
      std::lock_guard lock(m_mutex);
      auto& script = request.path.ends_with("/generation") ? m_generation_replies : m_chat_replies;
      if (script.empty()) return wire::openai_error_reply(500, "no scripted reply");
      Reply reply = std::move(script.front());
      script.pop_front();
      return reply;
    });

    std::error_code error;
    workspace = std::filesystem::canonical(workspace_folder.path(), error);
    ASSERT_FALSE(error);
    auto opened = testing::RunServices::open(
        data.path(),
        testing::RunClocks{.utc = &clock.utc(), .monotonic = &clock.monotonic(), .uuids = &uuids});
    ASSERT_TRUE(opened) << opened.error();
    services = std::move(*opened);
    services->fallback->with_lock([](tolvar::fallback::FallbackState& state) {
      state.jitter = [](tolvar::base::runtime::MonoTime) -> std::uint64_t { return 0; };
    });
    use_chain({{ProviderId::OpenRouter, std::string(kModel)}});
    auto session = services->store->insert_session("New chat");
    ASSERT_TRUE(session) << session.error().text();
    session_id = session->id;
    raw = std::make_unique<RawDatabase>(data.path() / "tolvar-agent.db");
  }

  void TearDown() override {
    // A test that failed half-way stops its run instead of waiting for it forever.
    m_stop.request_stop();
    if (m_run.joinable()) m_run.join();
    if (HasFailure())
      for (const std::string& line : events.json_lines())
        std::cerr << "event: " << line << "\n";
  }

  void use_chain(std::vector<records::ChainEntry> chain) {
    records::AppSettings settings = services->settings();
    settings.workspace_roots = {workspace.string()};
    settings.fallback.chain = std::move(chain);
    services->use_settings(std::move(settings));
  }

  void chat(Reply reply) {
    std::lock_guard lock(m_mutex);
    m_chat_replies.push_back(std::move(reply));
  }
  void generation(Reply reply) {
    std::lock_guard lock(m_mutex);
    m_generation_replies.push_back(std::move(reply));
  }

  /// Launches the run for `text` and runs it on a thread of its own; finish() waits for it.
  void start(std::string text) {
    auto prepared = testing::prepare_run(
        *services,
        testing::RunLaunch{.session_id = session_id,
                           .text = std::move(text),
                           .providers = testing::provider_map(ProviderId::OpenRouter, server->url("/api/v1"),
                                                              "sk-or-test", /*attribution=*/true)});
    ASSERT_TRUE(prepared) << prepared.error();
    run_id = prepared->task.identity.run_id;
    m_stop = prepared->stop;
    m_run = std::jthread([this, run = std::move(*prepared)]() mutable {
      testing::run_to_end(*services, std::move(run), events);
    });
  }
  void finish() { m_run.join(); }
  void run(std::string text) {
    start(std::move(text));
    finish();
  }

  /// The bodies of the chat requests, parsed, in order.
  std::vector<json::Value> chat_bodies() const {
    std::vector<json::Value> bodies;
    for (const RecordedRequest& request : server->requests())
      if (request.path.ends_with("/chat/completions")) bodies.push_back(parse(request.body));
    return bodies;
  }

  // Destroyed last: the services' tasks wait on it until they are stopped.
  tolvar::base::runtime::ManualClock clock;
  tolvar::base::runtime::CountingUuidSource uuids;
  TempFolder data;
  TempFolder workspace_folder;
  std::filesystem::path workspace;
  std::unique_ptr<LoopbackServer> server;
  std::unique_ptr<testing::RunServices> services;
  std::unique_ptr<RawDatabase> raw;
  std::string session_id;
  std::string run_id;
  testing::RecordingEventSink events;

 private:
  std::mutex m_mutex;
  std::deque<Reply> m_chat_replies;
  std::deque<Reply> m_generation_replies;
  std::stop_source m_stop;
  std::jthread m_run;
};

// --- scenarios --------------------------------------------------------------------------------------

// The model's fs_write call arrives in fragments; the user approves it once; the file is written; the
// next request carries the call and its result as the chat format maps them; the run completes; and the
// session's messages, both calls' usage, the tool call and its audit row are in the database.
TEST_F(WholeRun, ApprovedWriteRunsAndEverythingIsStored) {
  const std::string arguments = R"({"path":"notes/hello.txt","content":"Hello, world\n"})";
  chat(write_call("call_w1", arguments));
  chat(text_answer("Wrote the file."));
  services->approver->add_answer(records::approval_response::ApproveOnce{});
  run("Write a greeting to notes/hello.txt");

  const std::vector<records::AgentEvent> all = events.events();
  EXPECT_THAT(event_types(all), ElementsAre("run_started", "model_switched", "step_started", "usage",
                                            "message_done", "tool_call_requested", "approval_pending",
                                            "tool_decision", "tool_result", "message_done", "step_started",
                                            "text_delta", "usage", "message_done", "run_finished"));
  EXPECT_EQ(events_of<ae::RunFinished>(all).at(0).outcome,
            records::RunOutcome(records::run_outcome::Completed{}));
  const auto pending = events_of<ae::ApprovalPending>(all).at(0).request;
  EXPECT_EQ(pending.tool, "fs_write");
  EXPECT_EQ(pending.reason, "write action");
  const std::filesystem::path target = workspace / "notes" / "hello.txt";
  EXPECT_EQ(pending.summary, "Create " + target.string());
  EXPECT_EQ(events_of<ae::ToolDecision>(all).at(0).by, "user");
  EXPECT_EQ(read_file(target), "Hello, world\n");

  // The second request: the user message, the assistant's call with its arguments as compact JSON text
  // (no content), and the result as a tool message of its own.
  const std::string result_text = fmt::format("wrote 13 bytes to {} (create)", target.string());
  std::vector<json::Value> bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  json::Value messages = bodies[1]["messages"];
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(messages[0], bodies[0]["messages"][0]);
  json::Value expected = parse(fmt::format(
      R"([{{"role":"user","content":"Write a greeting to notes/hello.txt"}},
          {{"role":"assistant","content":null,"tool_calls":[{{"id":"call_w1","type":"function",
            "function":{{"name":"fs_write","arguments":"{{\"content\":\"Hello, world\\n\",\"path\":\"notes/hello.txt\"}}"}}}}]}},
          {{"role":"tool","tool_call_id":"call_w1","content":"{}"}}])",
      result_text));
  EXPECT_EQ(json::Value(json::Value::array_t(messages.begin() + 1, messages.end())), expected);

  // The database: the session's four messages (those of message_done after the user's), one usage row
  // per answer, the tool call and its audit row, the learned capabilities.
  const std::vector<ae::MessageDone> done = events_of<ae::MessageDone>(all);
  ASSERT_EQ(done.size(), 3u);
  Rows messages_rows = raw->query(
      fmt::format("SELECT role, json FROM messages WHERE session_id = '{}' ORDER BY seq", session_id));
  ASSERT_EQ(messages_rows.size(), 4u);
  EXPECT_EQ(messages_rows[0][0], "user");
  EXPECT_EQ(parse(messages_rows[0][1])["parts"],
            parse(R"([{"type":"text","text":"Write a greeting to notes/hello.txt"}])"));
  for (std::size_t i = 0; i < done.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(messages_rows[i + 1][1], json::to_json(done[i].message));
  }
  EXPECT_EQ(
      raw->query(fmt::format("SELECT message_id, session_id, provider, model_actual, input_tokens, "
                             "output_tokens, cost_usd, cost_source FROM usage_events WHERE run_id = '{}' "
                             "ORDER BY ts_ms, rowid",
                             run_id)),
      (Rows{{done[0].message.id, session_id, "openrouter", std::string(kModel), "1200", "40", "0.0011",
             "provider_reported"},
            {done[2].message.id, session_id, "openrouter", std::string(kModel), "900", "5", "0.0002",
             "provider_reported"}}));
  const std::string summary = events_of<ae::ToolResult>(all).at(0).summary;
  EXPECT_EQ(summary, result_text);
  EXPECT_EQ(
      raw->query("SELECT id, session_id, run_id, tool, args, risk, decision, decided_by, duration_ms IS NOT "
                 "NULL, result_summary, is_error FROM tool_calls"),
      (Rows{{"call_w1", session_id, run_id, "fs_write",
             R"({"content":"Hello, world\n","path":"notes/hello.txt"})", "write", "allow", "user", "1",
             summary, "0"}}));
  EXPECT_EQ(
      raw->query("SELECT run_id, kind, tool, detail FROM audit_log"),
      (Rows{{run_id, "tool_call", "fs_write",
             fmt::format(
                 R"({{"by":"user","call_id":"call_w1","decision":"allow","error":false,"summary":"{}"}})",
                 summary)}}));
  EXPECT_EQ(raw->value("SELECT json FROM settings WHERE key = 'learned_caps'"), "{}");
}

// A denied call leaves the file as it was and the model is told why, in the tool message of the next
// request; the record says who denied it.
TEST_F(WholeRun, DeniedWriteLeavesTheFileAndTheModelGetsTheDenial) {
  const std::filesystem::path target = workspace / "keep.txt";
  std::ofstream(target) << "original\n";
  chat(write_call("call_d1", R"({"path":"keep.txt","content":"replaced\n","mode":"overwrite"})"));
  chat(text_answer("Understood."));
  services->approver->add_answer(records::approval_response::Deny{"not that file"});
  run("Replace keep.txt");

  EXPECT_EQ(read_file(target), "original\n");
  std::vector<json::Value> bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["messages"].back(), parse(R"({"role":"tool","tool_call_id":"call_d1",
                      "content":"ERROR: User denied this action. Feedback: not that file"})"));
  EXPECT_EQ(raw->query("SELECT decision, decided_by, duration_ms, result_summary, is_error FROM tool_calls"),
            (Rows{{"deny", "user", "NULL", "error: User denied this action. Feedback: not that file", "1"}}));
  EXPECT_EQ(events_of<ae::RunFinished>(events.events()).at(0).outcome,
            records::RunOutcome(records::run_outcome::Completed{}));
}

// The run offers shell_exec as the settings have it; an approved command runs in the workspace and its
// output goes back to the model (the run's clock stands still, so it took 0.0 s).
TEST_F(WholeRun, ApprovedShellCommandRunsAndTheModelGetsItsOutput) {
  chat(shell_call("call_s1", R"({"command":"echo hi; pwd"})"));
  chat(text_answer("Done."));
  services->approver->add_answer(records::approval_response::ApproveOnce{});
  run("Say hi");

  const auto pending = events_of<ae::ApprovalPending>(events.events()).at(0).request;
  EXPECT_EQ(pending.tool, "shell_exec");
  EXPECT_EQ(pending.summary, "Run `echo hi; pwd` in " + workspace.string());
  std::vector<json::Value> bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_THAT(offered_tools(bodies[0]), ::testing::Contains("shell_exec"));
  EXPECT_EQ(bodies[1]["messages"].back()["content"], "exit code 0 (0.0 s)\nhi\n" + workspace.string() + "\n");
}

TEST_F(WholeRun, TheShellToolIsOfferedOnlyWhenEnabled) {
  records::AppSettings settings = services->settings();
  settings.shell.enabled = false;
  services->use_settings(std::move(settings));
  chat(text_answer("Hi there."));
  run("Hello");
  std::vector<json::Value> bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_THAT(offered_tools(bodies[0]), ::testing::Not(::testing::Contains("shell_exec")));
  EXPECT_THAT(offered_tools(bodies[0]), ::testing::Contains("fs_read"));
}

// A 429 is retried on the same entry after the engine's delay (1000 ms here, the jitter being 0): no
// second request goes out before the delay has passed.
TEST_F(WholeRun, RateLimitedCallIsRetriedAfterTheDelay) {
  chat(wire::openai_error_reply(429, "Rate limit exceeded"));
  chat(text_answer("Hi there."));
  start("Hello");
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(server->requests().size(), 1u);
  clock.advance(999ms);
  EXPECT_EQ(server->requests().size(), 1u);
  clock.advance(1ms);
  finish();

  const std::vector<records::AgentEvent> all = events.events();
  EXPECT_THAT(event_types(all),
              ElementsAre("run_started", "model_switched", "step_started", "provider_error", "step_started",
                          "text_delta", "usage", "message_done", "run_finished"));
  const ae::ProviderError error = events_of<ae::ProviderError>(all).at(0);
  EXPECT_EQ(error.error.kind, records::ProviderErrorKind::RateLimited);
  EXPECT_EQ(error.error.status, 429);
  EXPECT_EQ(error.action, "retry in 1000 ms");
  EXPECT_EQ(events_of<ae::RunFinished>(all).at(0).outcome,
            records::RunOutcome(records::run_outcome::Completed{}));
  std::vector<json::Value> bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], bodies[1]);
}

// A 500 is retried once; a second 500 of the same entry cools it down and moves the turn to the next
// chain entry, which the run reports with model_switched and whose answer carries the reason.
TEST_F(WholeRun, TwoServerErrorsMoveToTheNextChainEntry) {
  use_chain(
      {{ProviderId::OpenRouter, std::string(kModel)}, {ProviderId::OpenRouter, std::string(kOtherModel)}});
  chat(wire::openai_error_reply(500, "upstream failed"));
  chat(wire::openai_error_reply(500, "upstream failed again"));
  chat(text_answer("From the second model.", kOtherModel));
  start("Hello");
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(1000ms);
  finish();

  const std::vector<records::AgentEvent> all = events.events();
  EXPECT_THAT(event_types(all),
              ElementsAre("run_started", "model_switched", "step_started", "provider_error", "step_started",
                          "provider_error", "model_switched", "step_started", "text_delta", "usage",
                          "message_done", "run_finished"));
  const std::vector<ae::ProviderError> errors = events_of<ae::ProviderError>(all);
  EXPECT_EQ(errors.at(0).action, "retry in 1000 ms");
  EXPECT_EQ(errors.at(1).action, "next model (server error)");
  EXPECT_EQ(events_of<ae::ModelSwitched>(all).at(1), (ae::ModelSwitched{.from = "openrouter:vendor/model-1",
                                                                        .to = "openrouter:vendor/model-2",
                                                                        .reason = "server error"}));
  EXPECT_EQ(events_of<ae::RunFinished>(all).at(0).outcome,
            records::RunOutcome(records::run_outcome::Completed{}));

  std::vector<json::Value> bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0]["model"], std::string(kModel));
  EXPECT_EQ(bodies[1]["model"], std::string(kModel));
  EXPECT_EQ(bodies[2]["model"], std::string(kOtherModel));
  EXPECT_EQ(raw->query("SELECT model_requested, fallback_reason FROM usage_events"),
            (Rows{{std::string(kOtherModel), "server error"}}));
  EXPECT_EQ(parse(raw->value("SELECT json FROM messages WHERE role = 'assistant'"))["fallback_reason"],
            "server error");
}

// A stream that breaks off after some text, with the generation named in its chunks, leaves an estimated
// usage row at once; the reconciliation then asks OpenRouter for the generation after 5 s (not yet
// known: 404) and after 25 s more, and corrects the row with the reported figures.
TEST_F(WholeRun, BrokenStreamUsageIsCorrectedByTheGenerationLookup) {
  chat(Reply(200)
           .header("content-type", "text/event-stream")
           .chunked()
           .send(wire::sse_data(wire::text_chunk("Partial answ", "gen-77")))
           .abort());
  chat(text_answer("Whole answer."));
  generation(wire::openai_error_reply(404, "Generation not found"));
  generation(wire::generation_reply(
      R"({"id":"gen-77","total_cost":0.0042,"native_tokens_prompt":1500,"native_tokens_completion":60,"native_tokens_reasoning":7})"));
  start("Hello");
  ASSERT_TRUE(clock.wait_for_waiters(2));  // the retry's wait and the reconciliation's
  clock.advance(1000ms);
  finish();

  const std::vector<records::AgentEvent> all = events.events();
  EXPECT_THAT(event_types(all), ElementsAre("run_started", "model_switched", "step_started", "text_delta",
                                            "stream_reset", "provider_error", "step_started", "text_delta",
                                            "usage", "message_done", "run_finished"));
  const records::ProviderErrorInfo error = events_of<ae::ProviderError>(all).at(0).error;
  EXPECT_EQ(error.kind, records::ProviderErrorKind::Interrupted);
  EXPECT_EQ(error.generation_id, "gen-77");

  // The broken-off call's row: estimated tokens (12 bytes of text: 3), no price known for the model.
  const std::string broken_row =
      "SELECT output_tokens, cached_input_tokens, reasoning_tokens, cost_usd, cost_source, fallback_reason "
      "FROM usage_events WHERE message_id IS NULL";
  EXPECT_EQ(raw->query(broken_row), (Rows{{"3", "0", "0", "NULL", "unknown", "interrupted: Interrupted"}}));
  EXPECT_EQ(server->requests().size(), 2u);

  clock.advance(4s);  // 5 s after the call: OpenRouter does not know the generation yet
  ASSERT_TRUE(server->wait_for_requests(3, 10s));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(raw->query(broken_row), (Rows{{"3", "0", "0", "NULL", "unknown", "interrupted: Interrupted"}}));
  clock.advance(25s);
  ASSERT_TRUE(server->wait_for_requests(4, 10s));
  // The task ends once it has stored the figures; without them it would wait 90 s more on the clock.
  const std::string corrected_row =
      "SELECT input_tokens, " + broken_row.substr(std::string_view("SELECT ").size());
  const Rows corrected{{"1500", "60", "0", "7", "0.0042", "provider_reported", "interrupted: Interrupted"}};
  ASSERT_TRUE(eventually([&] { return raw->query(corrected_row) == corrected; }))
      << ::testing::PrintToString(raw->query(corrected_row));
  services->join_background_tasks();
  std::vector<RecordedRequest> requests = server->requests();
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].target, "/api/v1/generation?id=gen-77");
  }
  EXPECT_EQ(server->requests().size(), 4u);  // no question after the answer with figures
}

// The provider is reached over one connection: every step of a run and the next run send their requests
// on the connection the first step opened, although the end of each tool call's reply comes after its
// final event.
TEST_F(WholeRun, TwentyStepsAndTheNextRunGoOutOnOneConnection) {
  std::ofstream(workspace / "notes.txt") << "a line\n";
  for (int step = 1; step < 20; ++step)
    chat(read_call(fmt::format("call_{}", step), "notes.txt"));
  chat(text_answer("I have read it."));
  run("Read notes.txt twenty times");
  EXPECT_EQ(events_of<ae::RunFinished>(events.events()).at(0).outcome,
            records::RunOutcome(records::run_outcome::Completed{}));
  EXPECT_EQ(events_of<ae::StepStarted>(events.events()).size(), 20u);

  chat(text_answer("Again."));
  run("Once more");
  EXPECT_EQ(chat_bodies().size(), 21u);
  EXPECT_EQ(server->connections_accepted(), 1u);
}

}  // namespace
