// The Gemini client against a loopback server that speaks Gemini's wire format: what it sends, the
// streams it reads (whole, broken off, failed, blocked, cancelled) and its model list.

#include "providers/gemini/gemini_client.h"

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/runtime/manual_clock.h"
#include "testing/conversation_parts.h"
#include "testing/gemini_wire.h"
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
using tolvar::providers::gemini::GeminiClient;
using tolvar::records::ModelInfo;
using tolvar::records::ProviderErrorInfo;
using tolvar::records::ProviderErrorKind;
using tolvar::records::ProviderId;
using tolvar::records::Role;
using namespace tolvar::testing;

constexpr auto kPrompt = 10s;

ChatRequest hello_request(std::string model = "gemini-asked") {
  return ChatRequest{.model = std::move(model), .messages = {message(Role::User, {text("hi")})}};
}

std::vector<std::string> hello_stream() {
  return {gemini_text("Hel"), gemini_text("lo"),
          gemini_finish("STOP", R"({"promptTokenCount":10,"candidatesTokenCount":2})")};
}

std::vector<StreamItem> hello_items() {
  return {text_item("Hel"), text_item("lo"),
          done_item({.input = 10, .output = 2}, std::string(kGeminiModelVersion),
                    std::string(kGeminiResponseId), true, StopReason::EndTurn)};
}

class GeminiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = LoopbackServer::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
  }

  std::shared_ptr<GeminiClient> client(std::optional<std::string> key = "AIza-test",
                                       tolvar::providers::StreamTiming timing = {}) {
    return tolvar::providers::gemini::new_gemini_client(
        ProviderConfig{.base_url = server->url("/v1beta/"), .api_key = std::move(key)}, timing);
  }

  std::vector<std::string> lines_of(ChatRequest request, std::stop_token token = {}) {
    ChatStream stream = client()->stream_chat(std::move(request), std::move(token));
    return stream_item_lines(drain_stream(stream));
  }

  std::unique_ptr<LoopbackServer> server;
};

// --- what is sent -------------------------------------------------------------------------------

TEST_F(GeminiClientTest, RequestsCarryTheKeyWhenThereIsOne) {
  for (std::optional<std::string> key :
       {std::optional<std::string>("AIza-1"), std::optional<std::string>()}) {
    SCOPED_TRACE(key.value_or("no key"));
    const std::size_t before = server->requests().size();
    server->enqueue(gemini_stream_reply(hello_stream()));
    server->enqueue(gemini_models_reply({}));
    auto gemini = client(key);
    ChatStream stream = gemini->stream_chat(hello_request(), {});
    EXPECT_EQ(stream_item_lines(drain_stream(stream)), stream_item_lines(hello_items()));
    EXPECT_THAT(gemini->fetch_models({}), IsOkAndHolds(IsEmpty()));

    auto requests = server->requests();
    ASSERT_EQ(requests.size() - before, 2u);
    for (std::size_t i = before; i < requests.size(); ++i) {
      SCOPED_TRACE(requests[i].target);
      EXPECT_EQ(requests[i].header("x-goog-api-key"), key);
      EXPECT_EQ(requests[i].header("authorization"), std::nullopt);
      EXPECT_EQ(requests[i].header("user-agent"), "TolvarAgent/0.1.0");
    }
    const auto& chat = requests[before];
    EXPECT_EQ(chat.method, "POST");
    EXPECT_EQ(chat.target, "/v1beta/models/gemini-asked:streamGenerateContent?alt=sse");
    EXPECT_EQ(chat.header("content-type"), "application/json");
    EXPECT_EQ(chat.body, R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"}]})");
    EXPECT_EQ(requests[before + 1].method, "GET");
    EXPECT_EQ(requests[before + 1].target, "/v1beta/models?pageSize=1000");
  }
}

// The key travels with every turn, so whatever the model id holds, the turn goes to that model's
// endpoint under the base URL and nowhere else.
TEST_F(GeminiClientTest, TheModelIdCannotMoveTheRequest) {
  struct Case {
    std::string model;
    std::string target;
  };
  const Case cases[] = {
      {"../../../steal", "/v1beta/models/..%2F..%2F..%2Fsteal:streamGenerateContent?alt=sse"},
      {"x?key=1#y", "/v1beta/models/x%3Fkey%3D1%23y:streamGenerateContent?alt=sse"},
      {"..", "/v1beta/models/..:streamGenerateContent?alt=sse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    server->enqueue(gemini_stream_reply(hello_stream()));
    EXPECT_EQ(lines_of(hello_request(c.model)), stream_item_lines(hello_items()));
    ASSERT_FALSE(server->requests().empty());
    EXPECT_EQ(server->requests().back().target, c.target);
  }
}

TEST_F(GeminiClientTest, WhatCannotTravelIsRefusedAndNothingIsSent) {
  struct Case {
    const char* name;
    std::string base_url;
    std::optional<std::string> key;
    std::string message_part;
  };
  const Case cases[] = {
      {"a key with a line break", server->url("/v1beta"), "AIza\nX-Injected: 1", "x-goog-api-key"},
      {"a gopher URL", "gopher://127.0.0.1:70/", std::nullopt, "only http and https"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gemini = tolvar::providers::gemini::new_gemini_client(
        ProviderConfig{.base_url = c.base_url, .api_key = c.key});
    ChatStream stream = gemini->stream_chat(hello_request(), {});
    auto items = drain_stream(stream);
    ASSERT_EQ(items.size(), 1u);
    const auto* error = std::get_if<ProviderErrorInfo>(&items[0]);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, ProviderErrorKind::BadRequest);
    EXPECT_THAT(error->message, HasSubstr(c.message_part));
    auto models = gemini->fetch_models({});
    ASSERT_FALSE(models.has_value());
    EXPECT_EQ(models.error().kind, ProviderErrorKind::BadRequest);
  }
  EXPECT_EQ(server->connections_accepted(), 0u);
}

// The key would go along to whatever host a redirect names, so none is followed.
TEST_F(GeminiClientTest, RedirectsAreNotFollowed) {
  auto elsewhere = LoopbackServer::start();
  ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error();
  server->enqueue(
      Reply(302).header("Location", (*elsewhere)->url("/v1beta/models/x:streamGenerateContent")).send(""));
  server->enqueue(Reply(308).header("Location", (*elsewhere)->url("/v1beta/models")).send(""));
  EXPECT_EQ(lines_of(hello_request()),
            stream_item_lines({error_item(ProviderErrorKind::BadRequest, "HTTP 302", std::nullopt, 302)}));
  auto models = client()->fetch_models({});
  ASSERT_FALSE(models.has_value());
  EXPECT_EQ(models.error().status, 308);
  EXPECT_EQ((*elsewhere)->connections_accepted(), 0u);
}

// --- what is read -------------------------------------------------------------------------------

TEST_F(GeminiClientTest, TranscriptsGiveTheirItems) {
  std::string hello;
  for (const std::string& piece : hello_stream())
    hello += piece;
  std::vector<std::string> bytewise;
  for (std::size_t at = 0; at < hello.size(); at += 5)
    bytewise.push_back(hello.substr(at, 5));

  struct Case {
    const char* name;
    Reply reply;
    std::vector<StreamItem> items;
  };
  Case cases[] = {
      {"a text answer", gemini_stream_reply(hello_stream()), hello_items()},
      {"the same cut every 5 bytes", gemini_stream_reply(bytewise), hello_items()},
      {"a tool call with its signature",
       gemini_stream_reply({gemini_text("Reading."),
                            gemini_function_call("fs_read", R"({"path":"a.txt"})", "call_1", "c2ln"),
                            gemini_finish("STOP", R"({"promptTokenCount":12,"candidatesTokenCount":8})")}),
       {text_item("Reading."),
        tool_call_item("call_1", "fs_read", R"({"path":"a.txt"})", R"({"thoughtSignature":"c2ln"})"),
        done_item({.input = 12, .output = 8}, std::string(kGeminiModelVersion),
                  std::string(kGeminiResponseId), true, StopReason::ToolUse)}},
      {"an error chunk",
       gemini_stream_reply(
           {gemini_text("par"), gemini_error_chunk(503, "The model is overloaded.", "UNAVAILABLE")}),
       {text_item("par"), error_item(ProviderErrorKind::Overloaded, "The model is overloaded.")}},
      {"a blocked prompt",
       gemini_stream_reply({gemini_blocked("PROHIBITED_CONTENT")}),
       {error_item(ProviderErrorKind::Moderation, "prompt blocked: PROHIBITED_CONTENT")}},
      {"a body that simply ends",
       gemini_stream_reply({gemini_text("par")}),
       {text_item("par"), error_item(ProviderErrorKind::Interrupted, "stream ended without finishReason",
                                     std::string(kGeminiResponseId))}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->enqueue(c.reply);
    EXPECT_EQ(lines_of(hello_request()), stream_item_lines(c.items));
  }
}

TEST_F(GeminiClientTest, ABrokenOffBodyIsATransportError) {
  server->enqueue(Reply(200).chunked().send(gemini_text("par")).pause(20ms).abort());
  ChatStream stream = client()->stream_chat(hello_request(), {});
  auto items = drain_stream(stream);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(stream_item_line(items[0]), stream_item_line(text_item("par")));
  const auto* error = std::get_if<ProviderErrorInfo>(&items[1]);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind, ProviderErrorKind::Interrupted);
  EXPECT_THAT(error->message, ::testing::StartsWith("transport error: "));
  EXPECT_EQ(error->generation_id, kGeminiResponseId);
}

TEST_F(GeminiClientTest, FailedRepliesAreClassified) {
  struct Case {
    const char* name;
    Reply reply;
    StreamItem error;
  };
  Case cases[] = {
      {"400 with an invalid key",
       gemini_error_reply(400, "API key not valid. Please pass a valid API key.", "INVALID_ARGUMENT"),
       error_item(ProviderErrorKind::BadRequest, "API key not valid. Please pass a valid API key.",
                  std::nullopt, 400)},
      {"403", gemini_error_reply(403, "Permission denied", "PERMISSION_DENIED"),
       error_item(ProviderErrorKind::Auth, "Permission denied", std::nullopt, 403)},
      {"429",
       gemini_error_reply(429, "Resource has been exhausted (e.g. check quota).", "RESOURCE_EXHAUSTED"),
       error_item(ProviderErrorKind::RateLimited, "Resource has been exhausted (e.g. check quota).",
                  std::nullopt, 429)},
      {"404 for an unknown model", gemini_error_reply(404, "models/x is not found", "NOT_FOUND"),
       error_item(ProviderErrorKind::BadRequest, "models/x is not found", std::nullopt, 404)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->enqueue(c.reply);
    EXPECT_EQ(lines_of(hello_request()), stream_item_lines({c.error}));
  }
}

TEST_F(GeminiClientTest, CancellationEndsTheStreamAfterItsItems) {
  server->enqueue(Reply(200).chunked().send(gemini_text("first")).stall());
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

TEST_F(GeminiClientTest, TheRequestsImagesAreCounted) {
  server->enqueue(gemini_stream_reply({gemini_finish("STOP")}));
  ChatRequest request = hello_request();
  request.messages = {
      message(Role::User, {image("image/png", "AA")}),
      message(Role::Tool,
              {tool_result("c1", "computer", {image("image/png", "BB"), image("image/png", "CC")})})};
  EXPECT_EQ(lines_of(std::move(request)),
            stream_item_lines({done_item({.images = 3}, std::string(kGeminiModelVersion),
                                         std::string(kGeminiResponseId), false, StopReason::EndTurn)}));
}

// --- the model list and the other operations --------------------------------------------------------

TEST_F(GeminiClientTest, ModelList) {
  server->enqueue(gemini_models_reply(
      {R"({"name":"models/gemini-x","version":"001","displayName":"Gemini X","inputTokenLimit":1048576,"outputTokenLimit":65536,"supportedGenerationMethods":["generateContent","countTokens"]})",
       R"({"name":"models/embedding-1","supportedGenerationMethods":["embedContent"]})",
       R"({"name":"models/empty-methods","supportedGenerationMethods":[]})",
       R"({"name":"models/models/gemini-y","inputTokenLimit":"1000","outputTokenLimit":-5})",
       R"({"name":"tunedModels/z","supportedGenerationMethods":"generateContent"})", R"({"name":"models/"})",
       R"({"displayName":"no name"})", R"("models/plain")"}));
  auto models = client()->fetch_models({});
  ASSERT_THAT(models, IsOk());
  EXPECT_EQ(
      *models,
      (std::vector<ModelInfo>{
          ModelInfo{.id = "gemini-x", .name = "Gemini X", .context_length = 1048576, .max_output = 65536},
          ModelInfo{.id = "gemini-y"}, ModelInfo{.id = "tunedModels/z"}, ModelInfo{.id = ""}}));

  struct Case {
    const char* name;
    Reply reply;
    std::optional<ProviderErrorKind> kind;  // nullopt: an empty list
    std::string message{};
  };
  Case cases[] = {
      {"an empty object", json_reply(200, "{}"), std::nullopt},
      {"models that are an object", json_reply(200, R"({"models":{"name":"models/a"}})"), std::nullopt},
      {"a plain word", json_reply(200, "hello"), ProviderErrorKind::Decode,
       "expected value at line 1 column 1"},
      {"403",
       gemini_error_reply(403, "Method doesn't allow unregistered callers.", "PERMISSION_DENIED")
           .header("retry-after", "3"),
       ProviderErrorKind::Auth, "Method doesn't allow unregistered callers."},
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
    EXPECT_EQ(result.error().retry_after_ms, std::nullopt);
  }
}

TEST_F(GeminiClientTest, AStalledModelListEndsAfterTheIdleLimit) {
  tolvar::base::runtime::ManualClock clock;
  server->enqueue(Reply(200).no_answer());
  auto gemini = client("k", {.clock = &clock.monotonic(), .lookup_idle_limit = 45s});
  auto result = run_until_given_up(*server, clock, 45s, [&] { return gemini->fetch_models({}); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ProviderErrorKind::Timeout);
  EXPECT_EQ(result.error().message, "nothing received for 45 s");
}

TEST_F(GeminiClientTest, TheOtherOperations) {
  auto gemini = client();
  EXPECT_EQ(gemini->provider_id(), ProviderId::Gemini);
  EXPECT_FALSE(gemini->is_openrouter());
  EXPECT_THAT(gemini->generation_cost("resp-1", {}), IsOkAndHolds(std::nullopt));
  EXPECT_EQ(server->connections_accepted(), 0u);
}

}  // namespace
