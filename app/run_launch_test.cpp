#include "app/run_launch.h"

#include <atomic>
#include <barrier>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "agent-core/unanswered_calls.h"
#include "app/command_services.h"
#include "app/estop.h"
#include "app/key_commands.h"
#include "app/run_events.h"
#include "app/settings_service.h"
#include "base/json/json.h"
#include "base/log.h"
#include "records/agent_event.h"
#include "records/part.h"
#include "storage/stored_json.h"
#include "testing/app_fixture.h"
#include "testing/conversation_parts.h"
#include "testing/loopback_server.h"
#include "testing/matchers.h"
#include "testing/openai_wire.h"
#include "testing/scoped_env.h"
#include "testing/strict_conversations.h"
#include "testing/test_database.h"

namespace {

using ::testing::ElementsAre;
using tolvar::testing::HasError;
using tolvar::testing::IsOk;
using tolvar::testing::TestApp;
namespace app = tolvar::app;
namespace records = tolvar::records;
namespace wire = tolvar::testing;
using records::ProviderId;

/// The window's end of a run's channel.
class RecordingChannel final : public app::EventChannel {
 public:
  bool send(std::string message) override {
    std::lock_guard lock(m_mutex);
    m_messages.push_back(std::move(message));
    return true;
  }
  /// The messages of that type, parsed, in order.
  std::vector<nlohmann::json> of_type(std::string_view type) const {
    std::lock_guard lock(m_mutex);
    std::vector<nlohmann::json> found;
    for (const std::string& message : m_messages) {
      nlohmann::json parsed = tolvar::base::json::parse(message).value();
      if (parsed["type"] == type) found.push_back(std::move(parsed));
    }
    return found;
  }
  std::vector<std::string> types() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> types;
    for (const std::string& message : m_messages)
      types.push_back(tolvar::base::json::parse(message).value()["type"].get<std::string>());
    return types;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_messages;
};

class RunLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(test.open(), IsOk());
    auto session = state().store->insert_session("chat");
    ASSERT_THAT(session, IsOk());
    session_id = session->id;
  }
  app::AppState& state() { return test.state(); }
  std::size_t stored_messages() { return state().store->load_messages(session_id).value().size(); }

  /// Runs `text` on the one chain entry `entry` with a fresh channel and waits for the run's end; the
  /// channel of the run.
  std::shared_ptr<RecordingChannel> run_on(records::ChainEntry entry) {
    auto events = std::make_shared<RecordingChannel>();
    auto run_id = app::send_message(state(), session_id, "hello", {}, entry, events);
    EXPECT_THAT(run_id, IsOk());
    EXPECT_TRUE(tolvar::testing::eventually(
        [&] { return !events->types().empty() && events->types().back() == "run_finished"; }));
    EXPECT_TRUE(state().tasks().join_all());
    return events;
  }
  void set_provider(ProviderId provider, std::optional<std::string> base_url) {
    records::AppSettings settings = state().settings->snapshot();
    settings.providers[provider] = {.enabled = true, .base_url = std::move(base_url)};
    settings.fallback.chain.clear();
    settings.shell.enabled = false;
    settings.computer.enabled = false;
    ASSERT_THAT(state().settings->persist(settings), IsOk());
  }

  TestApp test;
  std::string session_id;
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
};

// A provider the run cannot reach is reported with the reason the launch knows: no key, a locked key
// vault (and where to unlock it), or a key that would travel over plain http to another machine.
TEST_F(RunLaunch, AProviderOutOfReachIsReportedWithItsReason) {
  struct Case {
    std::string_view name;
    std::optional<std::string> base_url;
    bool key;
    bool locked;
    std::string message;
  };
  const Case cases[] = {
      {"no key", std::nullopt, false, false, "provider openai is not configured (no API key)"},
      {"locked vault", std::nullopt, true, true,
       "provider openai cannot be used while the key vault is locked: unlock it in Settings, under "
       "\"Encrypted key file\""},
      {"plain http elsewhere", "http://models.example/v1", true, false,
       "provider openai cannot be used: the openai key would travel unencrypted over plain http to "
       "http://models.example/v1; use an https address, or http only to this machine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_provider(ProviderId::OpenAI, c.base_url);
    test.secrets->set_locked(false);
    if (c.key)
      ASSERT_THAT(app::set_api_key(app::key_services(state()), ProviderId::OpenAI,
                                   tolvar::secrets::SecretString("sk-openai-1")),
                  IsOk());
    else
      ASSERT_THAT(app::delete_api_key(app::key_services(state()), ProviderId::OpenAI), IsOk());
    test.secrets->set_locked(c.locked);

    const auto events = run_on({ProviderId::OpenAI, "gpt-x"});
    const auto errors = events->of_type("provider_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["error"]["message"], c.message);
    const auto finished = events->of_type("run_finished");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_THAT(finished[0]["outcome"]["detail"].get<std::string>(), ::testing::HasSubstr(c.message));
  }
}

// Ollama works without a key, so a key that may not travel to its address keeps it in the run without
// the key; when its server then refuses, the run says why the key was not sent.
TEST_F(RunLaunch, OllamaElsewhereOverPlainHttpIsReachedWithoutItsKey) {
  auto started = wire::LoopbackServer::start();
  ASSERT_TRUE(started) << started.error();
  std::unique_ptr<wire::LoopbackServer> server = std::move(*started);
  set_provider(ProviderId::Ollama, "http://ollama.example:11434/v1");
  ASSERT_THAT(app::set_api_key(app::key_services(state()), ProviderId::Ollama,
                               tolvar::secrets::SecretString("ollama-key-1")),
              IsOk());
  server->enqueue(wire::openai_error_reply(401, "key required"));

  // The loopback server stands in for the other machine, as the proxy every request to it passes.
  const tolvar::testing::ScopedEnv proxy("http_proxy", server->url("/"));
  const auto events = run_on({ProviderId::Ollama, "llama"});
  const auto errors = events->of_type("provider_error");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0]["error"]["kind"], "auth");
  EXPECT_THAT(
      errors[0]["error"]["message"].get<std::string>(),
      ::testing::EndsWith(" (the stored key was not sent: the ollama key would travel unencrypted over "
                          "plain http to http://ollama.example:11434/v1; use an https address, or http "
                          "only to this machine)"));
  ASSERT_FALSE(server->requests().empty());
  EXPECT_EQ(server->requests()[0].target, "http://ollama.example:11434/v1/chat/completions");
  EXPECT_EQ(server->requests()[0].header("authorization"), std::nullopt);
}

// Saves of the settings at the same time as launches, round after round, while runs use the live fallback
// state: a launch hands it the chain of the settings it started from, with its model first, and a save
// that lands meanwhile is never undone by the chain it replaced. After every round the live chain is the
// chain in force, with the launch's model first when the launch came last.
TEST_F(RunLaunch, ASaveIsNeverUndoneByALaunchAtTheSameTime) {
  // Long chains take a while to copy, store and compare, so that the steps of the two overlap.
  auto chain_of = [](std::string_view name) {
    std::vector<records::ChainEntry> chain;
    for (int i = 0; i < 5000; ++i)
      chain.push_back({ProviderId::OpenRouter, fmt::format("{}/model-{}", name, i)});
    return chain;
  };
  const std::vector<records::ChainEntry> chains[] = {chain_of("a"), chain_of("b")};
  const records::ChainEntry picked{ProviderId::OpenAI, "picked"};
  records::AppSettings settings = state().settings->snapshot();
  settings.shell.enabled = false;
  settings.computer.enabled = false;
  // Runs hold the live fallback state now and then (a model turn picks its entry under its lock), so that
  // a launch and a save often wait for it together.
  std::atomic<bool> done{false};
  std::jthread runs([&] {
    while (!done) {
      state().settings->fallback()->with_lock([](tolvar::fallback::FallbackState& fallback) {
        for (int i = 0; i < 5; ++i) {
          const records::FallbackConfig picked_from = fallback.config;
          EXPECT_FALSE(picked_from.chain.empty());
        }
      });
      // Then lets the others have it for a moment; how long does not decide what the test sees.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  constexpr int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    settings.fallback.chain = chains[round % 2];
    std::barrier start(2);
    std::jthread save([&] {
      start.arrive_and_wait();
      EXPECT_THAT(state().settings->persist(settings), IsOk());
    });
    start.arrive_and_wait();
    const auto launched = app::prepare_launch(state(), session_id, "hello", {}, picked);
    save.join();
    ASSERT_THAT(launched, IsOk());
    const records::FallbackConfig in_force = state().settings->snapshot().fallback;
    const records::FallbackConfig live = state().settings->fallback()->copy().config;
    EXPECT_TRUE(live == in_force || live == records::pin_chosen_model(in_force, picked))
        << "the live chain begins with " << live.chain[0].model << ", " << live.chain[1].model
        << "; the chain in force with " << in_force.chain[0].model;
  }
  done = true;
}

TEST_F(RunLaunch, RefusalsStoreNothing) {
  struct Case {
    std::string_view name;
    std::string text;
    std::vector<records::ImageInput> images;
    std::string error;
  };
  const Case cases[] = {
      {"blank", " \n\t", {}, "empty message"},
      {"short jpeg type",
       "look",
       {{"image/png", "AAAA"}, {"image/jpg", "AAAA"}},
       "unsupported image type image/jpg"},
      {"capitals", "look", {{"IMAGE/PNG", "AAAA"}}, "unsupported image type IMAGE/PNG"},
      {"parameters", "", {{"image/png; q=1", "AAAA"}}, "unsupported image type image/png; q=1"},
      // The data must be a readable image of its type: nothing broken is stored or sent to a model.
      {"not Base64",
       "look",
       {{"image/png", "iVBORw0KGgo="}, {"image/png", "iVBOR w0KGgo="}},
       "image 2 is not valid Base64"},
      {"Base64 without padding", "", {{"image/png", "iVBORw0KGgo"}}, "image 1 is not valid Base64"},
      {"a data address instead of data",
       "",
       {{"image/png", "data:image/png;base64,iVBORw0KGgo="}},
       "image 1 is not valid Base64"},
      {"JPEG bytes called PNG", "", {{"image/png", "/9j/4AAQ"}}, "image 1 is not image/png data"},
      {"empty data", "look", {{"image/gif", ""}}, "image 1 is not image/gif data"},
      {"a RIFF file that is no WebP",
       "",
       {{"image/webp", "UklGRgAAAABXQVZF"}},
       "image 1 is not image/webp data"},
      {"too large",
       "look",
       {{"image/jpeg", "/9j/" + std::string(app::kMaxImageBytes / 3 * 4 + 4, 'A')}},
       "image 1 is larger than 20 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(app::send_message(state(), session_id, c.text, c.images, std::nullopt, channel),
                HasError(c.error));
  }
  EXPECT_THAT(app::send_message(state(), "no such session", "hi", {}, std::nullopt, channel),
              HasError("sqlite: FOREIGN KEY constraint failed"));
  app::engage_estop(state(), "button");
  EXPECT_THAT(app::send_message(state(), session_id, "", {}, std::nullopt, channel),
              HasError("Emergency stop is active. Click Resume first."));
  EXPECT_EQ(stored_messages(), 0u);
}

TEST(ComputerUseAddition, DescribesTheScreensAndTheLimits) {
  using records::SupportLevel;
  const std::vector<records::MonitorInfo> two = {
      {.index = 0, .name = "DP-1", .rect = {0, 0, 2560, 1440}, .scale_factor = 1, .primary = true},
      {.index = 1, .name = "HDMI-1", .rect = {2560, 0, 1920, 1080}, .scale_factor = 1, .primary = false}};
  struct Case {
    std::string_view name;
    SupportLevel input;
    std::vector<std::string> notes;
    std::vector<records::MonitorInfo> monitors;
    std::string_view expected;
  };
  const Case cases[] = {
      {"full input",
       SupportLevel::Full,
       {"ignored"},
       two,
       "\nComputer use: X11. Screens: 0 \"DP-1\" 2560\u00d71440 (primary), 1 \"HDMI-1\" 1920\u00d71080. Take "
       "a "
       "screenshot before acting; after each action you get a new screenshot."},
      {"no monitor, partial input",
       SupportLevel::Partial,
       {"No XTest.", "Typing is slow."},
       {},
       "\nComputer use: X11. Screens: unknown. Take a screenshot before acting; after each action you get a "
       "new "
       "screenshot. Limits: No XTest. Typing is slow."},
      {"no input, no notes",
       SupportLevel::NoSupport,
       {},
       {},
       "\nComputer use: X11. Screens: unknown. Take a screenshot before acting; after each action you get a "
       "new "
       "screenshot. Limits: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records::ComputerInfo info{.backend = "X11", .input = c.input, .notes = c.notes};
    EXPECT_EQ(app::computer_use_addition(info, c.monitors), c.expected);
  }
}

// A message sent through the launch runs to its end against the provider: the reply is the run id,
// the events reach the channel in order, finished messages are stored, the picked model leads the chain,
// and the run leaves the run registry when it ends.
TEST_F(RunLaunch, AMessageRunsToItsEnd) {
  auto started = wire::LoopbackServer::start();
  ASSERT_TRUE(started) << started.error();
  std::unique_ptr<wire::LoopbackServer> server = std::move(*started);
  records::AppSettings settings = state().settings->snapshot();
  settings.providers[ProviderId::OpenRouter] = {.enabled = true, .base_url = server->url("/api/v1")};
  settings.shell.enabled = false;
  ASSERT_THAT(state().settings->persist(settings), IsOk());
  ASSERT_THAT(app::set_api_key(app::key_services(state()), ProviderId::OpenRouter,
                               tolvar::secrets::SecretString("sk-or-1")),
              IsOk());
  server->enqueue(wire::openai_stream_reply(
      {wire::sse_data(wire::text_chunk("Hi there.", "gen-1", "vendor/picked")),
       wire::sse_data(wire::finish_chunk("stop", "gen-1")),
       wire::sse_data(
           wire::usage_chunk(R"({"prompt_tokens":900,"completion_tokens":5,"cost":0.0002})", "gen-1")),
       wire::sse_done()}));

  auto run_id = app::send_message(state(), session_id, "  Hello  ", {{"image/png", "iVBORw0KGgo="}},
                                  records::ChainEntry{ProviderId::OpenRouter, "vendor/picked"}, channel);
  ASSERT_THAT(run_id, IsOk());
  EXPECT_EQ(run_id->size(), 36u);
  ASSERT_TRUE(tolvar::testing::eventually(
      [&] { return !channel->types().empty() && channel->types().back() == "run_finished"; }));
  ASSERT_TRUE(state().tasks().join_all());
  EXPECT_EQ(state().runs.size(), 0u);

  EXPECT_THAT(channel->types(), ElementsAre("run_started", "model_switched", "step_started", "text_delta",
                                            "usage", "message_done", "run_finished"));
  auto messages = state().store->load_messages(session_id);
  ASSERT_THAT(messages, IsOk());
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ(
      (*messages)[0].parts,
      (std::vector<records::Part>{records::part::Text{"  Hello  "},
                                  records::part::Image{.mime = "image/png", .data_b64 = "iVBORw0KGgo="}}));
  EXPECT_EQ((*messages)[1].role, records::Role::Assistant);
  EXPECT_EQ(state().settings->fallback()->copy().config.chain.front(),
            (records::ChainEntry{ProviderId::OpenRouter, "vendor/picked"}));
  // The run has the computer tool (on by default): the HUD is shown as it starts and at its step, and
  // hidden at its end.
  EXPECT_THAT(test.handle->requests(), ElementsAre("show hud", "show hud", "hide hud"));
  const std::vector<std::string> statuses = test.handle->payloads("run-status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses[1], fmt::format(R"({{"run_id":"{}","running":true,"step":1,"paused":null}})", *run_id));
  EXPECT_THAT(statuses.back(),
              ::testing::StartsWith(fmt::format(R"({{"run_id":"{}","running":false,)", *run_id)));
  EXPECT_TRUE(state().last_activity().has_value());
}

// A finished message is written once, for the page and for the store alike: the stored row is the
// message's text inside the event the page gets, byte for byte, so that a long answer is held as one
// text while it is stored and sent.
TEST_F(RunLaunch, AFinishedMessageIsStoredAsTheTextOfItsEvent) {
  records::Message answer{
      .id = "m1",
      .role = records::Role::Assistant,
      .parts = {records::part::Text{"caf\u00e9 \"quoted\"\n"},
                records::ToolCall{.id = "c1", .name = "fs_read", .args = {{"path", "a"}}}},
      .provider = ProviderId::Gemini,
      .usage = records::NormalizedUsage{.output_tokens = 3, .cost_usd = 0.25}};
  const std::string event_json =
      tolvar::base::json::to_json(records::AgentEvent(records::agent_event::MessageDone{answer}));
  EXPECT_EQ(app::stored_text_in(event_json), tolvar::storage::message_json(answer));
  EXPECT_EQ(app::stored_text_in(R"({"type":"usage"})"), "");

  const records::Message user{.id = "u1", .role = records::Role::User, .parts = {wire::text("Go.")}};
  auto begun = state().session_messages->begin_run(
      session_id, user, [] { return std::string("unused"); }, state().lost_tool_results);
  ASSERT_THAT(begun, IsOk());
  app::RunEventForwarder sink(state(), std::move(begun->run), "run-1", channel, /*computer=*/false);
  sink.send_event(records::agent_event::MessageDone{answer});
  tolvar::testing::RawDatabase raw(test.database());
  EXPECT_EQ(raw.query("SELECT json FROM messages WHERE id = 'm1'"),
            (tolvar::testing::Rows{{tolvar::storage::message_json(answer)}}));
  const std::vector<nlohmann::json> shown = channel->of_type("message_done");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], tolvar::base::json::parse(event_json).value());
}

// A finished message the store refuses is not lost in silence: the window gets it with the reason it
// was not saved, the log names it, and no later message of the run is stored after the gap, so the
// chat loaded again is the conversation up to the first lost message. The next run stores again.
TEST_F(RunLaunch, AMessageThatCannotBeStoredIsShownAsNotSavedAndNothingIsStoredAfterIt) {
  std::ostringstream log;
  auto log_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  auto logger = tolvar::base::logger("app");
  logger->sinks().push_back(log_sink);
  tolvar::testing::RawDatabase raw(test.database());
  raw.query(
      "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.id = 'm2' BEGIN SELECT RAISE(ABORT, "
      "'database or disk is full'); END");

  auto message = [](std::string id) {
    return records::Message{
        .id = std::move(id), .role = records::Role::Assistant, .parts = {records::part::Text{"An answer."}}};
  };
  const auto user = [](std::string id) {
    return records::Message{.id = std::move(id), .role = records::Role::User, .parts = {wire::text("Go.")}};
  };
  const auto launched = [&](std::string id) {
    return state()
        .session_messages
        ->begin_run(
            session_id, user(std::move(id)), [] { return std::string("unused"); }, state().lost_tool_results)
        .value();
  };
  app::RunEventForwarder sink(state(), launched("u1").run, "run-1", channel, /*computer=*/false);
  for (const char* id : {"m1", "m2", "m3"})
    sink.send_event(records::agent_event::MessageDone{message(id)});
  raw.query("DROP TRIGGER refuse");
  sink.send_event(records::agent_event::MessageDone{message("m4")});
  app::RunEventForwarder next_run(state(), launched("u2").run, "run-2", channel, /*computer=*/false);
  next_run.send_event(records::agent_event::MessageDone{message("m5")});
  logger->sinks().pop_back();

  const std::string full = "sqlite: database or disk is full";
  const std::vector<nlohmann::json> shown = channel->of_type("message_done");
  ASSERT_EQ(shown.size(), 5u);
  std::vector<std::vector<std::string>> texts;
  for (const nlohmann::json& event : shown) {
    std::vector<std::string> parts;
    for (const nlohmann::json& part : event["message"]["parts"])
      parts.push_back(part["text"].get<std::string>());
    texts.push_back(std::move(parts));
  }
  const std::string lost = fmt::format(app::kNotSavedNotice, full);
  const std::string after_gap = fmt::format(app::kNotSavedAfterGapNotice, full);
  EXPECT_EQ(texts, (std::vector<std::vector<std::string>>{{"An answer."},
                                                          {"An answer.", lost},
                                                          {"An answer.", after_gap},
                                                          {"An answer.", after_gap},
                                                          {"An answer."}}));
  EXPECT_EQ(
      lost,
      "\u26a0 **Not saved:** sqlite: database or disk is full. This message will be missing when the chat "
      "is opened again.");

  auto stored = state().store->load_messages(session_id);
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(*stored, (std::vector<records::Message>{user("u1"), message("m1"), user("u2"), message("m5")}));
  for (const char* id : {"m2", "m3", "m4"})
    EXPECT_THAT(log.str(), ::testing::HasSubstr(fmt::format("run run-1: message {} of session {} not stored",
                                                            id, session_id)));
  EXPECT_THAT(log.str(), ::testing::HasSubstr(full));
  EXPECT_THAT(log.str(), ::testing::Not(::testing::HasSubstr("message m5")));
}

// A live run of the session is neither sent nor answered by the runs launched meanwhile: they leave it
// out (its user message and its calls, which it is running), and it stores its messages right after its
// own, before theirs. Once it has ended, the next launch sends it, and answers a call it ended without a
// result for, in its place.
TEST_F(RunLaunch, ALiveRunOfTheSessionIsLeftToIt) {
  auto started = wire::LoopbackServer::start();
  ASSERT_TRUE(started) << started.error();
  std::unique_ptr<wire::LoopbackServer> server = std::move(*started);
  server->set_handler([](const wire::RecordedRequest& request) {
    if (request.path != "/api/v1/chat/completions") return wire::openai_error_reply(404, "not here");
    if (auto refused = wire::openai_refusal(request.body)) return std::move(*refused);
    return wire::openai_stream_reply({wire::sse_data(wire::text_chunk("Fine.", "gen-1", "vendor/m")),
                                      wire::sse_data(wire::finish_chunk("stop", "gen-1")), wire::sse_done()});
  });
  set_provider(ProviderId::OpenRouter, server->url("/api/v1"));
  ASSERT_THAT(app::set_api_key(app::key_services(state()), ProviderId::OpenRouter,
                               tolvar::secrets::SecretString("sk-or-1")),
              IsOk());
  // The body of the latest chat request (the run's end also asks for the key's information).
  const auto last_request = [&] {
    std::string body;
    for (const wire::RecordedRequest& request : server->requests())
      if (request.path == "/api/v1/chat/completions") body = request.body;
    return body;
  };
  // The session's messages as "{role} {id}", "*" for an id the launches and runs made.
  const auto ids = [&] {
    constexpr std::string_view kRoles[] = {"system", "user", "assistant", "tool"};
    std::vector<std::string> roles_and_ids;
    const std::vector<records::Message> stored = state().store->load_messages(session_id).value();
    for (const records::Message& message : stored)
      roles_and_ids.push_back(fmt::format("{} {}", kRoles[static_cast<std::size_t>(message.role)],
                                          message.id.size() == 36 ? "*" : message.id));
    return roles_and_ids;
  };
  const auto asking = [](std::string id, std::string call) {
    return records::Message{
        .id = std::move(id),
        .role = records::Role::Assistant,
        .parts = {wire::text("Let me look."), wire::tool_call(call, "fs_read", R"({"path":"a"})")}};
  };
  auto begun = state().session_messages->begin_run(
      session_id,
      records::Message{.id = "u1", .role = records::Role::User, .parts = {wire::text("LIVE-ASKS")}},
      [] { return std::string("unused"); }, state().lost_tool_results);
  ASSERT_THAT(begun, IsOk());
  std::optional<app::RunEventForwarder> live(std::in_place, state(), std::move(begun->run), "run-live",
                                             nullptr,
                                             /*computer=*/false);
  live->send_event(records::agent_event::MessageDone{asking("a1", "call_live_1")});

  (void)run_on(records::ChainEntry{ProviderId::OpenRouter, "vendor/m"});
  EXPECT_THAT(last_request(), ::testing::Not(::testing::HasSubstr("LIVE-ASKS")));
  EXPECT_THAT(last_request(), ::testing::Not(::testing::HasSubstr("call_live_1")));
  EXPECT_THAT(ids(), ElementsAre("user u1", "assistant a1", "user *", "assistant *"));

  live->send_event(records::agent_event::MessageDone{
      records::Message{.id = "t1",
                       .role = records::Role::Tool,
                       .parts = {wire::tool_result("call_live_1", "fs_read", {wire::text("A")})}}});
  live->send_event(records::agent_event::MessageDone{asking("a2", "call_live_2")});
  (void)run_on(records::ChainEntry{ProviderId::OpenRouter, "vendor/m"});
  EXPECT_THAT(ids(), ElementsAre("user u1", "assistant a1", "tool t1", "assistant a2", "user *",
                                 "assistant *", "user *", "assistant *"));
  EXPECT_THAT(last_request(), ::testing::Not(::testing::HasSubstr("LIVE-ASKS")));
  EXPECT_THAT(last_request(), ::testing::Not(::testing::HasSubstr("call_live_1")));

  // The live run ends without a result for its second call (its task was ended): the next launch
  // answers it.
  live.reset();
  (void)run_on(records::ChainEntry{ProviderId::OpenRouter, "vendor/m"});
  EXPECT_THAT(ids(), ElementsAre("user u1", "assistant a1", "tool t1", "assistant a2", "tool *", "user *",
                                 "assistant *", "user *", "assistant *", "user *", "assistant *"));
  EXPECT_THAT(last_request(), ::testing::HasSubstr(tolvar::agent_core::kUnansweredCallText));
  for (const std::string_view sent : {"LIVE-ASKS", "call_live_1", "call_live_2"})
    EXPECT_THAT(last_request(), ::testing::HasSubstr(sent));
  for (const wire::RecordedRequest& request : server->requests()) {
    if (request.path == "/api/v1/chat/completions") {
      EXPECT_EQ(wire::openai_refusal(request.body), std::nullopt) << request.body;
    }
  }
}

}  // namespace
