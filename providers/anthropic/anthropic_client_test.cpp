// The Anthropic client against a loopback server that speaks the Messages API's wire format: the tests
// of every client with a key header of its own (testing/wire_client_suite.h), with the Messages API's
// requests, streams, errors and model list.

#include "providers/anthropic/anthropic_client.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/anthropic_wire.h"
#include "testing/conversation_parts.h"
#include "testing/loopback_server.h"
#include "testing/openai_wire.h"
#include "testing/stream_items.h"
#include "testing/wire_client_suite.h"
#include "testing/without_proxies.h"

namespace {

using namespace std::chrono_literals;
using tolvar::providers::ChatRequest;
using tolvar::providers::StopReason;
using tolvar::providers::StreamItem;
using tolvar::records::ModelInfo;
using tolvar::records::ProviderErrorKind;
using tolvar::records::ProviderId;
using tolvar::records::Role;
using namespace tolvar::testing;

struct AnthropicWire {
  static constexpr ProviderId kProvider = ProviderId::Anthropic;
  static auto new_client(tolvar::providers::ProviderConfig config, tolvar::providers::StreamTiming timing) {
    return tolvar::providers::anthropic::new_anthropic_client(std::move(config), timing);
  }
  static constexpr std::string_view kBasePath = "/v1/";
  static constexpr std::string_view kTestKey = "sk-ant-test";
  static constexpr std::string_view kKeyHeader = "x-api-key";
  static constexpr std::size_t kCutEvery = 7;
  static constexpr std::string_view kGenerationId = kAnthropicMessageId;
  static constexpr std::chrono::seconds kLookupIdleLimit = 90s;

  static std::vector<std::pair<std::string, std::string>> fixed_headers() {
    return {{"anthropic-version", "2023-06-01"}};
  }
  static std::string chat_target() { return "/v1/messages"; }
  static std::string chat_body() {
    return R"({"max_tokens":4096,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude-asked","stream":true})";
  }
  static std::string models_target() { return "/v1/models?limit=1000"; }

  static ChatRequest hello_request() {
    return ChatRequest{.model = "claude-asked", .messages = {message(Role::User, {text("hi")})}};
  }
  static std::vector<std::string> hello_stream() {
    return {message_start(),
            text_block_start(0),
            anthropic_ping(),
            text_delta(0, "Hel"),
            text_delta(0, "lo"),
            block_stop(0),
            message_delta("end_turn", R"({"output_tokens":2})"),
            message_stop()};
  }
  static std::vector<StreamItem> hello_items() {
    return {text_item("Hel"), text_item("lo"),
            done_item({.input = 10, .output = 2}, std::string(kAnthropicModel),
                      std::string(kAnthropicMessageId), true, StopReason::EndTurn)};
  }
  static Reply stream_reply(const std::vector<std::string>& pieces) { return anthropic_stream_reply(pieces); }
  static Reply models_reply(const std::vector<std::string>& rows) { return anthropic_models_reply(rows); }
  static std::string opening_with_text(std::string_view text) {
    return message_start() + text_block_start(0) + text_delta(0, text);
  }

  static std::vector<UntravelledCase> untravelled_cases(const std::string& base_url) {
    return {
        {"a key with a line break", base_url, "sk\r\nX-Injected: 1", "x-api-key"},
        {"a key with a NUL byte", base_url, std::string("sk\0x", 4), "x-api-key"},
        {"a file URL", "file:///etc/", std::nullopt, "only http and https"},
        {"an ftp URL", "ftp://127.0.0.1/v1", std::nullopt, "only http and https"},
    };
  }
  static RedirectCases redirect_cases(const LoopbackServer& elsewhere) {
    return {.chat = Reply(307).header("Location", elsewhere.url("/v1/messages")).send(""),
            .chat_status = 307,
            .models = Reply(301).header("Location", elsewhere.url("/v1/models")).send(""),
            .models_status = 301};
  }

  static std::vector<TranscriptCase> transcript_cases() {
    return {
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
          done_item({.input = 10, .output = 30}, std::string(kAnthropicModel),
                    std::string(kAnthropicMessageId), true, StopReason::ToolUse)}},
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
  }

  static std::vector<FailedReplyCase> failed_cases() {
    return {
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
  }

  static Reply images_reply() { return anthropic_stream_reply({message_stop()}); }
  static std::vector<tolvar::records::Message> image_messages() {
    return {message(Role::User, {text("see"), image("image/png", "AA"), image("image/png", "BB")}),
            message(Role::Assistant, {tool_call("c1", "computer", "{}")}),
            message(Role::Tool, {tool_result("c1", "computer", {text("shot"), image("image/png", "CC")})})};
  }
  static StreamItem images_done() {
    return done_item({.images = 3}, "claude-asked", std::nullopt, false, StopReason::EndTurn);
  }

  static Reply model_list_reply() {
    return anthropic_models_reply(
        {R"({"type":"model","id":"claude-a","display_name":"Claude A","created_at":"2025-05-14T00:00:00Z"})",
         R"({"type":"model","id":"claude-b"})", R"({"type":"model","id":42,"display_name":"dropped"})",
         R"("claude-c")", R"({"id":"claude-d","capabilities":{"image_input":{"supported":false}}})",
         R"({"id":"claude-e","capabilities":{"image_input":true}})",
         R"({"id":"claude-f","capabilities":{"image_input":{"supported":"yes"}}})"});
  }
  static std::vector<ModelInfo> model_list() {
    auto row = [](std::string id, std::optional<std::string> name, std::optional<bool> vision) {
      return ModelInfo{.id = std::move(id), .name = std::move(name), .tools = true, .vision = vision};
    };
    return {row("claude-a", "Claude A", std::nullopt), row("claude-b", std::nullopt, std::nullopt),
            row("claude-d", std::nullopt, false), row("claude-e", std::nullopt, true),
            row("claude-f", std::nullopt, std::nullopt)};
  }
  static std::vector<ModelListCase> model_list_cases() {
    return {
        {"no data", json_reply(200, R"({"has_more":false})"), std::nullopt},
        {"data that is no array", json_reply(200, R"({"data":{"id":"claude-a"}})"), std::nullopt},
        {"a body that is no object", json_reply(200, "[1]"), std::nullopt},
        {"an HTML page", json_reply(200, "<html>"), ProviderErrorKind::Decode,
         "expected value at line 1 column 1"},
        {"401",
         anthropic_error_reply(401, "authentication_error", "invalid x-api-key").header("retry-after", "9"),
         ProviderErrorKind::Auth, "invalid x-api-key"},
    };
  }
  static Reply stalled_models_reply() { return Reply(200).chunked().send(R"({"data":[)").stall(); }
};

}  // namespace

namespace tolvar::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Anthropic, WireClientTest, AnthropicWire);
}  // namespace tolvar::testing
