// The Anthropic client against a loopback server that speaks the Messages API's wire format: what it
// sends, the streams it reads (whole, broken off, failed, cancelled) and its model list.

#include "providers/anthropic/anthropic_client.h"

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/runtime/manual_clock.h"
#include "testing/anthropic_wire.h"
#include "testing/conversation_parts.h"
#include "testing/loopback_server.h"
#include "testing/matchers.h"
#include "testing/openai_wire.h"
#include "testing/stalled_lookup.h"
#include "testing/stream_items.h"
#include "testing/without_proxies.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using tolvar::providers::ChatRequest;
using tolvar::providers::ChatStream;
using tolvar::providers::ProviderConfig;
using tolvar::providers::StopReason;
using tolvar::providers::StreamItem;
using tolvar::providers::anthropic::AnthropicClient;
using tolvar::records::ModelInfo;
using tolvar::records::ProviderErrorInfo;
using tolvar::records::ProviderErrorKind;
using tolvar::records::ProviderId;
using tolvar::records::Role;
using namespace tolvar::testing;

constexpr auto kPrompt = 10s;

ChatRequest hello_request() {
  return ChatRequest{.model = "claude-asked", .messages = {message(Role::User, {text("hi")})}};
}

std::vector<std::string> hello_stream() {
  return {message_start(),
          text_block_start(0),
          anthropic_ping(),
          text_delta(0, "Hel"),
          text_delta(0, "lo"),
          block_stop(0),
          message_delta("end_turn", R"({"output_tokens":2})"),
          message_stop()};
}

std::vector<StreamItem> hello_items() {
  return {text_item("Hel"), text_item("lo"),
          done_item({.input = 10, .output = 2}, std::string(kAnthropicModel),
                    std::string(kAnthropicMessageId), true, StopReason::EndTurn)};
}

class AnthropicClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = LoopbackServer::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
  }

  std::shared_ptr<AnthropicClient> client(std::optional<std::string> key = "sk-ant-test",
                                          tolvar::providers::StreamTiming timing = {}) {
    return tolvar::providers::anthropic::new_anthropic_client(
        ProviderConfig{.base_url = server->url("/v1/"), .api_key = std::move(key)}, timing);
  }

  std::vector<std::string> lines_of(ChatRequest request, std::stop_token token = {}) {
    ChatStream stream = client()->stream_chat(std::move(request), std::move(token));
    return stream_item_lines(drain_stream(stream));
  }

  std::unique_ptr<LoopbackServer> server;
};

// --- what is sent -------------------------------------------------------------------------------

TEST_F(AnthropicClientTest, RequestsCarryTheVersionAndTheKeyWhenThereIsOne) {
  for (std::optional<std::string> key :
       {std::optional<std::string>("sk-ant-1"), std::optional<std::string>()}) {
    SCOPED_TRACE(key.value_or("no key"));
    const std::size_t before = server->requests().size();
    server->enqueue(anthropic_stream_reply(hello_stream()));
    server->enqueue(anthropic_models_reply({}));
    auto anthropic = client(key);
    ChatStream stream = anthropic->stream_chat(hello_request(), {});
    EXPECT_EQ(stream_item_lines(drain_stream(stream)), stream_item_lines(hello_items()));
    EXPECT_THAT(anthropic->fetch_models({}), IsOkAndHolds(IsEmpty()));

    auto requests = server->requests();
    ASSERT_EQ(requests.size() - before, 2u);
    for (std::size_t i = before; i < requests.size(); ++i) {
      SCOPED_TRACE(requests[i].target);
      EXPECT_EQ(requests[i].header("anthropic-version"), "2023-06-01");
      EXPECT_EQ(requests[i].header("x-api-key"), key);
      EXPECT_EQ(requests[i].header("authorization"), std::nullopt);
      EXPECT_EQ(requests[i].header("user-agent"), "TolvarAgent/0.1.0");
    }
    const auto& chat = requests[before];
    EXPECT_EQ(chat.method, "POST");
    EXPECT_EQ(chat.target, "/v1/messages");
    EXPECT_EQ(chat.header("content-type"), "application/json");
    EXPECT_EQ(
        chat.body,
        R"({"max_tokens":4096,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude-asked","stream":true})");
    EXPECT_EQ(requests[before + 1].method, "GET");
    EXPECT_EQ(requests[before + 1].target, "/v1/models?limit=1000");
  }
}

TEST_F(AnthropicClientTest, WhatCannotTravelIsRefusedAndNothingIsSent) {
  struct Case {
    const char* name;
    std::string base_url;
    std::optional<std::string> key;
    std::string message_part;
  };
  const Case cases[] = {
      {"a key with a line break", server->url("/v1"), "sk\r\nX-Injected: 1", "x-api-key"},
      {"a key with a NUL byte", server->url("/v1"), std::string("sk\0x", 4), "x-api-key"},
      {"a file URL", "file:///etc/", std::nullopt, "only http and https"},
      {"an ftp URL", "ftp://127.0.0.1/v1", std::nullopt, "only http and https"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto anthropic = tolvar::providers::anthropic::new_anthropic_client(
        ProviderConfig{.base_url = c.base_url, .api_key = c.key});
    ChatStream stream = anthropic->stream_chat(hello_request(), {});
    auto items = drain_stream(stream);
    ASSERT_EQ(items.size(), 1u);
    const auto* error = std::get_if<ProviderErrorInfo>(&items[0]);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, ProviderErrorKind::BadRequest);
    EXPECT_THAT(error->message, HasSubstr(c.message_part));
    auto models = anthropic->fetch_models({});
    ASSERT_FALSE(models.has_value());
    EXPECT_EQ(models.error().kind, ProviderErrorKind::BadRequest);
  }
  EXPECT_EQ(server->connections_accepted(), 0u);
}

// The key would go along to whatever host a redirect names, so none is followed.
TEST_F(AnthropicClientTest, RedirectsAreNotFollowed) {
  auto elsewhere = LoopbackServer::start();
  ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error();
  server->enqueue(Reply(307).header("Location", (*elsewhere)->url("/v1/messages")).send(""));
  server->enqueue(Reply(301).header("Location", (*elsewhere)->url("/v1/models")).send(""));
  EXPECT_EQ(lines_of(hello_request()),
            stream_item_lines({error_item(ProviderErrorKind::BadRequest, "HTTP 307", std::nullopt, 307)}));
  auto models = client()->fetch_models({});
  ASSERT_FALSE(models.has_value());
  EXPECT_EQ(models.error().status, 301);
  EXPECT_EQ((*elsewhere)->connections_accepted(), 0u);
}

// --- what is read -------------------------------------------------------------------------------

TEST_F(AnthropicClientTest, TranscriptsGiveTheirItems) {
  std::string hello;
  for (const std::string& piece : hello_stream())
    hello += piece;
  // The same stream cut at arbitrary bytes.
  std::vector<std::string> bytewise;
  for (std::size_t at = 0; at < hello.size(); at += 7)
    bytewise.push_back(hello.substr(at, 7));

  struct Case {
    const char* name;
    Reply reply;
    std::vector<StreamItem> items;
  };
  Case cases[] = {
      {"a text answer", anthropic_stream_reply(hello_stream()), hello_items()},
      {"the same cut every 7 bytes", anthropic_stream_reply(bytewise), hello_items()},
      {"a tool call",
       anthropic_stream_reply({message_start(), text_block_start(0, "Reading."), block_stop(0),
                               tool_use_block_start(1, "toolu_1", "fs_read"),
                               input_json_delta(1, R"({"path":)"), input_json_delta(1, R"("a.txt"})"),
                               block_stop(1), message_delta("tool_use", R"({"output_tokens":30})"),
                               message_stop()}),
       {text_item("Reading."), tool_call_delta_item(1, "toolu_1", "fs_read", ""),
        tool_call_delta_item(1, std::nullopt, std::nullopt, R"({"path":)"),
        tool_call_delta_item(1, std::nullopt, std::nullopt, R"("a.txt"})"),
        tool_call_item("toolu_1", "fs_read", R"({"path":"a.txt"})"),
        done_item({.input = 10, .output = 30}, std::string(kAnthropicModel), std::string(kAnthropicMessageId),
                  true, StopReason::ToolUse)}},
      {"an error event",
       anthropic_stream_reply({message_start(), text_block_start(0), text_delta(0, "par"),
                               anthropic_error_event("overloaded_error", "Overloaded")}),
       {text_item("par"),
        error_item(ProviderErrorKind::Overloaded, "Overloaded", std::string(kAnthropicMessageId))}},
      {"a body that simply ends",
       anthropic_stream_reply({message_start(), text_block_start(0), text_delta(0, "par")}),
       {text_item("par"), error_item(ProviderErrorKind::Interrupted, "stream ended before message_stop",
                                     std::string(kAnthropicMessageId))}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->enqueue(c.reply);
    EXPECT_EQ(lines_of(hello_request()), stream_item_lines(c.items));
  }
}

TEST_F(AnthropicClientTest, ABrokenOffBodyIsATransportError) {
  server->enqueue(Reply(200)
                      .chunked()
                      .send(message_start() + text_block_start(0) + text_delta(0, "par"))
                      .pause(20ms)
                      .abort());
  ChatStream stream = client()->stream_chat(hello_request(), {});
  auto items = drain_stream(stream);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(stream_item_line(items[0]), stream_item_line(text_item("par")));
  const auto* error = std::get_if<ProviderErrorInfo>(&items[1]);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind, ProviderErrorKind::Interrupted);
  EXPECT_THAT(error->message, ::testing::StartsWith("transport error: "));
  EXPECT_EQ(error->generation_id, kAnthropicMessageId);
}

TEST_F(AnthropicClientTest, FailedRepliesAreClassified) {
  struct Case {
    const char* name;
    Reply reply;
    StreamItem error;
    std::optional<std::uint64_t> retry_after_ms;
  };
  Case cases[] = {
      {"401", anthropic_error_reply(401, "authentication_error", "invalid x-api-key"),
       error_item(ProviderErrorKind::Auth, "invalid x-api-key", std::nullopt, 401), std::nullopt},
      {"429 with retry-after",
       anthropic_error_reply(429, "rate_limit_error", "Number of request tokens has exceeded your limit")
           .header("retry-after", "7"),
       error_item(ProviderErrorKind::RateLimited, "Number of request tokens has exceeded your limit",
                  std::nullopt, 429),
       7000},
      {"529 overloaded", anthropic_error_reply(529, "overloaded_error", "Overloaded"),
       error_item(ProviderErrorKind::Overloaded, "Overloaded", std::nullopt, 529), std::nullopt},
      {"500 with an HTML page", Reply(500).send("<html>oops</html>"),
       error_item(ProviderErrorKind::Server, "<html>oops</html>", std::nullopt, 500), std::nullopt},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->enqueue(c.reply);
    ChatStream stream = client()->stream_chat(hello_request(), {});
    auto items = drain_stream(stream);
    ASSERT_EQ(items.size(), 1u);
    auto* error = std::get_if<ProviderErrorInfo>(&items[0]);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->retry_after_ms, c.retry_after_ms);
    error->retry_after_ms.reset();
    EXPECT_EQ(stream_item_line(items[0]), stream_item_line(c.error));
  }
}

TEST_F(AnthropicClientTest, CancellationEndsTheStreamAfterItsItems) {
  server->enqueue(
      Reply(200).chunked().send(message_start() + text_block_start(0) + text_delta(0, "first")).stall());
  std::stop_source run;
  ChatStream stream = client()->stream_chat(hello_request(), run.get_token());
  auto first = next_stream_item(stream);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(stream_item_line(*first), stream_item_line(text_item("first")));
  run.request_stop();
  EXPECT_EQ(stream_item_lines(drain_stream(stream)),
            stream_item_lines({error_item(ProviderErrorKind::Cancelled, "cancelled")}));
  EXPECT_TRUE(server->wait_for_peer_closes(1, kPrompt));
}

TEST_F(AnthropicClientTest, TheRequestsImagesAreCounted) {
  server->enqueue(anthropic_stream_reply({message_stop()}));
  ChatRequest request = hello_request();
  request.messages = {
      message(Role::User, {text("see"), image("image/png", "AA"), image("image/png", "BB")}),
      message(Role::Assistant, {tool_call("c1", "computer", "{}")}),
      message(Role::Tool, {tool_result("c1", "computer", {text("shot"), image("image/png", "CC")})})};
  EXPECT_EQ(lines_of(std::move(request)),
            stream_item_lines(
                {done_item({.images = 3}, "claude-asked", std::nullopt, false, StopReason::EndTurn)}));
}

// --- the model list and the other operations --------------------------------------------------------

TEST_F(AnthropicClientTest, ModelList) {
  server->enqueue(anthropic_models_reply(
      {R"({"type":"model","id":"claude-a","display_name":"Claude A","created_at":"2025-05-14T00:00:00Z"})",
       R"({"type":"model","id":"claude-b"})", R"({"type":"model","id":42,"display_name":"dropped"})",
       R"("claude-c")", R"({"id":"claude-d","capabilities":{"image_input":{"supported":false}}})",
       R"({"id":"claude-e","capabilities":{"image_input":true}})",
       R"({"id":"claude-f","capabilities":{"image_input":{"supported":"yes"}}})"}));
  auto models = client()->fetch_models({});
  ASSERT_THAT(models, IsOk());
  auto row = [](std::string id, std::optional<std::string> name, std::optional<bool> vision) {
    return ModelInfo{.id = std::move(id), .name = std::move(name), .tools = true, .vision = vision};
  };
  EXPECT_EQ(*models, (std::vector<ModelInfo>{
                         row("claude-a", "Claude A", std::nullopt),
                         row("claude-b", std::nullopt, std::nullopt), row("claude-d", std::nullopt, false),
                         row("claude-e", std::nullopt, true), row("claude-f", std::nullopt, std::nullopt)}));

  struct Case {
    const char* name;
    Reply reply;
    std::optional<ProviderErrorKind> kind;  // nullopt: an empty list
    std::string message{};
  };
  Case cases[] = {
      {"no data", json_reply(200, R"({"has_more":false})"), std::nullopt},
      {"data that is no array", json_reply(200, R"({"data":{"id":"claude-a"}})"), std::nullopt},
      {"a body that is no object", json_reply(200, "[1]"), std::nullopt},
      {"an HTML page", json_reply(200, "<html>"), ProviderErrorKind::Decode,
       "expected value at line 1 column 1"},
      {"401",
       anthropic_error_reply(401, "authentication_error", "invalid x-api-key").header("retry-after", "9"),
       ProviderErrorKind::Auth, "invalid x-api-key"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->enqueue(c.reply);
    auto result = client()->fetch_models({});
    if (!c.kind) {
      EXPECT_THAT(result, IsOkAndHolds(IsEmpty()));
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, *c.kind);
    EXPECT_EQ(result.error().message, c.message);
    // The model list takes no retry-after.
    EXPECT_EQ(result.error().retry_after_ms, std::nullopt);
  }
}

TEST_F(AnthropicClientTest, AStalledModelListEndsAfterTheIdleLimit) {
  tolvar::base::runtime::ManualClock clock;
  server->enqueue(Reply(200).chunked().send(R"({"data":[)").stall());
  auto anthropic = client("k", {.clock = &clock.monotonic(), .lookup_idle_limit = 90s});
  auto result = run_until_given_up(*server, clock, 90s, [&] { return anthropic->fetch_models({}); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ProviderErrorKind::Timeout);
  EXPECT_EQ(result.error().message, "nothing received for 90 s");
}

TEST_F(AnthropicClientTest, TheOtherOperations) {
  auto anthropic = client();
  EXPECT_EQ(anthropic->provider_id(), ProviderId::Anthropic);
  EXPECT_FALSE(anthropic->is_openrouter());
  EXPECT_THAT(anthropic->generation_cost("msg_01", {}), IsOkAndHolds(std::nullopt));
  EXPECT_EQ(server->connections_accepted(), 0u);
}

}  // namespace
