/*
 * Pins down the JSON that a chat request turns into, mostly by comparing complete compact texts.
 * Small builders make the parts and one full request; the tests then either take the finished body
 * from a client, inspect the JSON value before it is serialized, or call the message mapping
 * directly. Objects are written with sorted member names, so the expected texts follow that order
 * and not the order in which members are set. URL joining and the message envelopes of two other
 * dialects are checked here as well.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "providers/http_failure.h"
#include "providers/message_envelopes.h"
#include "providers/openai_compat/openai_compat_provider.h"
#include "providers/openai_compat/openai_messages.h"
#include "testing/conversation_parts.h"

namespace {

namespace json = tolvar::base::json;
namespace part = tolvar::records::part;
using tolvar::providers::ChatRequest;
using tolvar::providers::OpenAICompatProvider;
using tolvar::providers::ProviderConfig;
using tolvar::records::Message;
using tolvar::records::OpenRouterRouting;
using tolvar::records::Part;
using tolvar::records::ProviderId;
using tolvar::records::Role;
using tolvar::records::ToolCall;
using tolvar::records::ToolSpec;

std::string compact(const json::Value& value) {
  return json::to_json(value);
}

// Wraps a list in one array so that a single comparison covers the number, order and content of
// its messages. Starting from an explicit array makes an empty list "[]" instead of null.
std::string compact(const std::vector<json::Value>& values) {
  json::Value array = json::Value::array();
  for (const json::Value& value : values)
    array.push_back(value);
  return json::to_json(array);
}

using tolvar::testing::image;
using tolvar::testing::message;
using tolvar::testing::text;

// The arguments must be valid JSON, as the parse result is dereferenced unchecked. Each call
// carries provider metadata that no expected text contains, so a mapping that began to send it
// would fail.
Part call(std::string id, std::string name, std::string_view args) {
  return Part(ToolCall{.id = std::move(id),
                       .name = std::move(name),
                       .args = *json::parse(args),
                       .provider_meta = json::Value{{"thoughtSignature", "s"}}});
}
// Every result has the name "t", and the expected tool messages have no such member: a result is
// tied to its call by the id alone.
Part result(std::string call_id, std::vector<Part> parts, bool is_error = false) {
  return Part(part::ToolResult{
      .call_id = std::move(call_id), .name = "t", .parts = std::move(parts), .is_error = is_error});
}

// Clients differ only in the provider, so any difference between their bodies for one request
// comes from that choice.
OpenAICompatProvider client(ProviderId provider) {
  return OpenAICompatProvider(ProviderConfig{.base_url = "http://127.0.0.1:1/v1"}, provider);
}

// Everything a request can carry, for the golden bodies.
ChatRequest full_request() {
  ChatRequest request;
  request.model = "a/b";
  request.system = "Be brief.";
  request.messages = {message(Role::User, {text("hi")})};
  // The schema's members are deliberately out of sorted order here; the golden text below lists
  // them as properties, required, type.
  request.tools = {ToolSpec{
      .name = "fs_read",
      .description = "Read a file",
      .parameters =
          *json::parse(R"({"type":"object","required":["path"],"properties":{"path":{"type":"string"}}})")}};
  request.max_tokens = 4096;
  // A float that has no exact binary form, so the golden bodies show its widened value
  // 0.699999988079071 and not 0.7.
  request.temperature = 0.7f;
  // Two models are needed, because a list of one is not sent.
  request.openrouter =
      OpenRouterRouting{.models = {"a/b", "c/d"},
                        .provider = *json::parse(R"({"require_parameters":true,"allow_fallbacks":false})")};
  return request;
}

// Fragments shared by the golden bodies. Sorting puts the messages right after the output limit
// and before the model, and the tools at the very end, so the same text fits each provider.
constexpr std::string_view kMessages =
    R"("messages":[{"content":"Be brief.","role":"system"},{"content":"hi","role":"user"}])";
constexpr std::string_view kTools =
    R"("tools":[{"function":{"description":"Read a file","name":"fs_read","parameters":{"properties":)"
    R"({"path":{"type":"string"}},"required":["path"],"type":"object"}},"type":"function"}])";

TEST(BuildOpenAIRequest, GoldenBodyPerProvider) {
  struct Case {
    ProviderId provider;
    std::string body;
  };
  // Doubled braces are fmt's escape for a single one. The shared fragments are passed as
  // arguments, so their own braces are not read as placeholders and stay single.
  const Case cases[] = {
      {ProviderId::OpenRouter,
       fmt::format(R"({{"max_tokens":4096,{},"model":"a/b","models":["a/b","c/d"],)"
                   R"("provider":{{"allow_fallbacks":false,"require_parameters":true}},"stream":true,)"
                   R"("stream_options":{{"include_usage":true}},"temperature":0.699999988079071,{}}})",
                   kMessages, kTools)},
      // The routing is OpenRouter's alone; OpenAI names the output limit differently and takes the
      // obfuscation switch.
      {ProviderId::OpenAI,
       fmt::format(R"({{"max_completion_tokens":4096,{},"model":"a/b","stream":true,)"
                   R"("stream_options":{{"include_obfuscation":false,"include_usage":true}},)"
                   R"("temperature":0.699999988079071,{}}})",
                   kMessages, kTools)},
      {ProviderId::Ollama,
       fmt::format(R"({{"max_tokens":4096,{},"model":"a/b","stream":true,)"
                   R"("stream_options":{{"include_usage":true}},"temperature":0.699999988079071,{}}})",
                   kMessages, kTools)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tolvar::records::provider_id_text(c.provider));
    auto http = client(c.provider).chat_http_request(full_request());
    EXPECT_EQ(http.body, c.body);
  }
}

// Unset options must be absent rather than null or empty. The streaming members remain, since they
// do not depend on the request.
TEST(BuildOpenAIRequest, LeavesOutWhatTheRequestDoesNotSet) {
  ChatRequest request;
  request.model = "m";
  request.messages = {message(Role::User, {text("hi")})};
  EXPECT_EQ(client(ProviderId::OpenRouter).chat_http_request(request).body,
            R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true,)"
            R"("stream_options":{"include_usage":true}})");
}

TEST(BuildOpenAIRequest, TemperatureIsTheFloatWidenedAndNullWhenNotFinite) {
  struct Case {
    float temperature;
    std::string written;
  };
  // Widening to double exposes the float's rounding, so 0.2f is written with all its digits, and a
  // whole number keeps its ".0". JSON has no notation for NaN or infinity, hence null.
  const Case cases[] = {
      {0.2f, "0.20000000298023224"},
      {1.0f, "1.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    ChatRequest request;
    request.temperature = c.temperature;
    std::string body = client(ProviderId::OpenAI).chat_http_request(request).body;
    // The request has no tools, which makes the temperature the last member. The closing brace in
    // the search therefore pins the whole number, so "1.0" would not match a longer value such as
    // 1.05.
    EXPECT_NE(body.find(R"("temperature":)" + c.written + "}"), std::string::npos) << body;
  }
}

TEST(BuildOpenAIRequest, RoutingMembers) {
  struct Case {
    ProviderId provider;
    std::vector<std::string> models;
    json::Value preferences;
    std::string expected_models;  // compact "models" value, empty when absent
    bool has_provider;
  };
  const json::Value prefs = *json::parse(R"({"sort":"price"})");
  // The model list is sent only to OpenRouter and only when it holds more than one entry, while
  // the preferences go there whenever they are not null. The two are independent: the first row
  // sends preferences without a list, the third a list without preferences. The last two rows fill
  // in both and expect neither.
  const Case cases[] = {
      {ProviderId::OpenRouter, {"a"}, prefs, "", true},
      {ProviderId::OpenRouter, {"a", "b", "c"}, prefs, R"(["a","b","c"])", true},
      {ProviderId::OpenRouter, {"a", "b"}, json::Value(), R"(["a","b"])", false},
      {ProviderId::OpenAI, {"a", "b"}, prefs, "", false},
      {ProviderId::Ollama, {"a", "b"}, prefs, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << tolvar::records::provider_id_text(c.provider) << " "
                                    << c.models.size());
    ChatRequest request;
    request.openrouter = OpenRouterRouting{.models = c.models, .provider = c.preferences};
    // Takes the JSON value before serialization, so each member can be checked by itself.
    json::Value body = client(c.provider).build_openai_request(request);
    // Absence has to be asked with contains, because indexing a mutable object adds the missing
    // member as null. The lookup in the other branch would then compare "null" with the expected
    // list and fail.
    if (c.expected_models.empty())
      EXPECT_FALSE(body.contains("models"));
    else
      EXPECT_EQ(compact(body["models"]), c.expected_models);
    EXPECT_EQ(body.contains("provider"), c.has_provider);
    if (c.has_provider) {
      EXPECT_EQ(body["provider"], prefs);
    }
  }
}

// An empty tool list leaves the member out instead of sending an empty array.
TEST(BuildOpenAIRequest, NoToolsMeansNoToolsMember) {
  ChatRequest request;
  EXPECT_FALSE(client(ProviderId::OpenAI).build_openai_request(request).contains("tools"));
}

TEST(JoinUrl, OneSlashBetweenBaseAndPath) {
  using tolvar::providers::join_url;
  // Only the slashes where the two texts meet are merged, however many there are on either side;
  // the double slash after the scheme stays.
  EXPECT_EQ(join_url("http://h/v1///", "//chat/completions"), "http://h/v1/chat/completions");
  // An empty base still gets the separating slash.
  EXPECT_EQ(join_url("", "key"), "/key");
  EXPECT_EQ(join_url("http://h/api/v1", "models"), "http://h/api/v1/models");
  // Nothing but the slashes is touched.
  EXPECT_EQ(join_url(" http://h/a b/", "x?y=1 2"), " http://h/a b/x?y=1 2");
}

// --- message mapping ----------------------------------------------------------------------------

TEST(MapOpenAIMessages, Examples) {
  struct Case {
    const char* name;
    std::optional<std::string> system;
    std::vector<Message> messages;
    std::string expected;
  };
  // User and system texts are joined with nothing between them, tool result texts with a line
  // feed. In the error row "x" and "y" are joined across the image between them, the prefix goes
  // in front and the note counts 2; both images then follow in one user message, in their original
  // order. The spaced-out arguments of the first call row come back compact, which shows that they
  // are serialized anew and not passed through. Only a result's direct parts are searched for
  // images, so a nested one adds neither a note nor a user message.
  const Case cases[] = {
      {"system text, then user texts joined",
       "sys",
       {message(Role::User, {text("a"), text("b")})},
       R"([{"content":"sys","role":"system"},{"content":"ab","role":"user"}])"},
      {"an empty system text still makes a message", "", {}, R"([{"content":"","role":"system"}])"},
      {"a system message joins its texts",
       std::nullopt,
       {message(Role::System, {text("x"), image("image/png", "A"), text("y")})},
       R"([{"content":"xy","role":"system"}])"},
      {"user text and image make a content array",
       std::nullopt,
       {message(Role::User, {text("look"), image("image/png", "iVBOR")})},
       R"([{"content":[{"text":"look","type":"text"},{"image_url":{"url":"data:image/png;base64,iVBOR"},)"
       R"("type":"image_url"}],"role":"user"}])"},
      {"a user message without parts sends the empty text",
       std::nullopt,
       {message(Role::User, {})},
       R"([{"content":"","role":"user"}])"},
      {"tool parts inside a user message are dropped",
       std::nullopt,
       {message(Role::User, {image("image/jpeg", "J"), call("c", "t", "{}"), result("c", {text("r")})})},
       R"([{"content":[{"image_url":{"url":"data:image/jpeg;base64,J"},"type":"image_url"}],"role":"user"}])"},
      {"an assistant call without text: content null, arguments as a text",
       std::nullopt,
       {message(Role::Assistant, {call("call_1", "fs_read", R"({ "path" : "a" })")})},
       R"([{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\"a\"}",)"
       R"("name":"fs_read"},"id":"call_1","type":"function"}]}])"},
      {"an assistant with text and two calls keeps their order; images are not sent",
       std::nullopt,
       {message(Role::Assistant,
                {text("on it"), call("c1", "a", "null"), image("image/png", "P"), call("c2", "b", "[1]")})},
       R"([{"content":"on it","role":"assistant","tool_calls":[{"function":{"arguments":"null","name":"a"},)"
       R"("id":"c1","type":"function"},{"function":{"arguments":"[1]","name":"b"},"id":"c2","type":"function"}]}])"},
      // Sent as the empty text, not null: the services refuse a null content without calls.
      {"an assistant with neither text nor calls sends the empty text",
       std::nullopt,
       {message(Role::Assistant, {})},
       R"([{"content":"","role":"assistant"}])"},
      {"tool results, an error with images, then one user message with the images",
       std::nullopt,
       {message(Role::Tool,
                {result("c1", {text("ok")}),
                 result("c2", {text("x"), image("image/png", "I1"), text("y"), image("image/jpeg", "I2")},
                        /*is_error=*/true)})},
       R"([{"content":"ok","role":"tool","tool_call_id":"c1"},)"
       R"({"content":"ERROR: x\ny\n[2 image(s) attached in the next user message]","role":"tool","tool_call_id":"c2"},)"
       R"({"content":[{"text":"Images returned by the tool call(s) above:","type":"text"},)"
       R"({"image_url":{"url":"data:image/png;base64,I1"},"type":"image_url"},)"
       R"({"image_url":{"url":"data:image/jpeg;base64,I2"},"type":"image_url"}],"role":"user"}])"},
      {"a result with one image and no text starts with the line feed of the note",
       std::nullopt,
       {message(Role::Tool, {result("c", {image("image/png", "Q")})})},
       R"([{"content":"\n[1 image(s) attached in the next user message]","role":"tool","tool_call_id":"c"},)"
       R"({"content":[{"text":"Images returned by the tool call(s) above:","type":"text"},)"
       R"({"image_url":{"url":"data:image/png;base64,Q"},"type":"image_url"}],"role":"user"}])"},
      {"images nested in a result inside a result are not counted",
       std::nullopt,
       {message(Role::Tool, {result("c", {text("t"), result("d", {image("image/png", "N")})})})},
       R"([{"content":"t","role":"tool","tool_call_id":"c"}])"},
      {"a tool message without results produces nothing",
       std::nullopt,
       {message(Role::Tool, {text("stray")})},
       "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The model stays empty, as the mapping reads only the system text and the messages.
    ChatRequest request;
    request.system = c.system;
    request.messages = c.messages;
    EXPECT_EQ(compact(tolvar::providers::map_openai_messages(request)), c.expected);
  }
}

TEST(OpenAIContentPart, OnlyTextsAndImages) {
  using tolvar::providers::openai_content_part;
  // The nullopt for calls and results is what lets the user mapping skip them; images are covered
  // by the table above.
  EXPECT_FALSE(openai_content_part(call("c", "t", "{}")).has_value());
  EXPECT_FALSE(openai_content_part(result("c", {})).has_value());
  EXPECT_EQ(compact(*openai_content_part(text("a"))), R"({"text":"a","type":"text"})");
}

TEST(MessageEnvelopes, WrapRoleAndContent) {
  // The same pairs go through both envelopes, so the outputs may differ only in the member that
  // holds the parts: "content" in one, "parts" in the other. The role text passes through
  // unchanged, even "assistant", and an empty list stays an empty array instead of being dropped.
  std::vector<std::pair<std::string, std::vector<json::Value>>> pairs = {
      {"user", {json::Value{{"type", "text"}, {"text", "a"}}}},
      {"assistant", {}},
  };
  EXPECT_EQ(compact(tolvar::providers::wrap_anthropic_messages(pairs)),
            R"([{"content":[{"text":"a","type":"text"}],"role":"user"},{"content":[],"role":"assistant"}])");
  EXPECT_EQ(compact(tolvar::providers::wrap_gemini_contents(pairs)),
            R"([{"parts":[{"text":"a","type":"text"}],"role":"user"},{"parts":[],"role":"assistant"}])");
}

}  // namespace
