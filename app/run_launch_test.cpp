#include "app/run_launch.h"

#include <mutex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/estop.h"
#include "app/key_commands.h"
#include "app/settings_store.h"
#include "base/json/json.h"
#include "records/part.h"
#include "testing/app_fixture.h"
#include "testing/loopback_server.h"
#include "testing/matchers.h"
#include "testing/openai_wire.h"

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

  TestApp test;
  std::string session_id;
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
};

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
// and the run leaves the run maps when it ends.
TEST_F(RunLaunch, AMessageRunsToItsEnd) {
  auto started = wire::LoopbackServer::start();
  ASSERT_TRUE(started) << started.error();
  std::unique_ptr<wire::LoopbackServer> server = std::move(*started);
  records::AppSettings settings = app::settings_snapshot(state());
  settings.providers[ProviderId::OpenRouter] = {.enabled = true, .base_url = server->url("/api/v1")};
  settings.shell.enabled = false;
  ASSERT_THAT(app::persist_settings(state(), settings), IsOk());
  ASSERT_THAT(app::set_api_key(state(), ProviderId::OpenRouter, tolvar::secrets::SecretString("sk-or-1")),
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
  EXPECT_TRUE(state().run_tokens->value.empty());
  EXPECT_TRUE(state().run_pauses->value.empty());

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
  EXPECT_EQ(state().fallback->value.config.chain.front(),
            (records::ChainEntry{ProviderId::OpenRouter, "vendor/picked"}));
  // The run has the computer tool (on by default): the HUD is shown as it starts and at its step, and
  // hidden at its end.
  EXPECT_THAT(test.handle->requests(), ElementsAre("show hud", "show hud", "hide hud"));
  const std::vector<std::string> statuses = test.handle->payloads("run-status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses[1], fmt::format(R"({{"run_id":"{}","running":true,"step":1,"paused":null}})", *run_id));
  EXPECT_THAT(statuses.back(),
              ::testing::StartsWith(fmt::format(R"({{"run_id":"{}","running":false,)", *run_id)));
  EXPECT_TRUE(state().last_activity.value.has_value());
}

}  // namespace
