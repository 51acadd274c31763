// The Gemini request bodies, byte for byte, for the mapping's edges: the system instruction, merged
// contents, function calls and results with their ids and thought signatures, made-up ids left out,
// images a tool returned, and the generation settings; and the model id kept inside its path segment.

#include "providers/gemini/gemini_request.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "testing/conversation_parts.h"

namespace {

namespace json = tolvar::base::json;
using tolvar::providers::ChatRequest;
using tolvar::records::Role;
using tolvar::records::ToolSpec;
using tolvar::testing::image;
using tolvar::testing::message;
using tolvar::testing::text;
using tolvar::testing::tool_call;
using tolvar::testing::tool_result;

// Compares the serialized text and not the parsed values, so a change in member order or number
// format fails as well. Members are written in order of name, whatever the order in which the code
// sets them: a function call sets "name" before "args", yet "args" comes first in the text.
TEST(GeminiRequest, BodiesAreWrittenByteForByte) {
  struct Case {
    const char* name;
    // The model is "g" throughout and appears in no expected body, because it belongs to the URL
    // path. The fields left out of an initializer keep their defaults, so each case shows only
    // what it is about.
    ChatRequest request;
    std::string body;
  };
  // The parameter schema is expected under "parametersJsonSchema" with the same content, but with
  // "properties" before "type", since its members are sorted as well. The value() call needs the
  // literal to be valid JSON.
  const ToolSpec read_file{
      .name = "fs_read",
      .description = "Read a file",
      .parameters = json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})").value()};
  // In the merging case seven messages become three contents: "a" and "b" join across the empty
  // message, "c" and "d" follow as the model's, and the tool result shares the last content with
  // "e" because both have the role "user". The signature case copies an object as readily as a
  // string, but takes nothing from an array that merely contains the word. The float 0.7f is
  // widened to a double, hence 0.699999988079071, and infinity becomes null because JSON has no
  // number for it.
  const Case cases[] = {
      {"nothing at all", {.model = "g"}, R"({"contents":[]})"},
      {"only a system message",
       {.model = "g", .messages = {message(Role::System, {text("S")})}},
       R"({"contents":[],"systemInstruction":{"parts":[{"text":"S"}]}})"},
      {"the system text, then a system message",
       {.model = "g", .messages = {message(Role::System, {text("B")})}, .system = "A"},
       R"({"contents":[],"systemInstruction":{"parts":[{"text":"A\n\nB"}]}})"},
      {"an empty system message still adds its blank line",
       {.model = "g", .messages = {message(Role::System, {text("")})}, .system = "A"},
       R"({"contents":[],"systemInstruction":{"parts":[{"text":"A\n\n"}]}})"},
      {"a call and its result, the model's empty text left out",
       {.model = "g",
        .messages = {message(Role::User, {text("read a")}),
                     message(Role::Assistant, {text(""), tool_call("call_7", "fs_read", R"({"path":"a"})")}),
                     message(Role::Tool, {tool_result("call_7", "fs_read", {text("A")})})}},
       R"({"contents":[{"parts":[{"text":"read a"}],"role":"user"},{"parts":[{"functionCall":{"args":{"path":"a"},"id":"call_7","name":"fs_read"}}],"role":"model"},{"parts":[{"functionResponse":{"id":"call_7","name":"fs_read","response":{"result":"A"}}}],"role":"user"}]})"},
      {"same roles in a row merge; an empty message does not split them",
       {.model = "g",
        .messages = {message(Role::User, {text("a")}), message(Role::User, {text("")}),
                     message(Role::User, {text("b")}), message(Role::Assistant, {text("c")}),
                     message(Role::Assistant, {text("d")}),
                     message(Role::Tool, {tool_result("call_1", "t", {})}),
                     message(Role::User, {text("e")})}},
       R"({"contents":[{"parts":[{"text":"a"},{"text":"b"}],"role":"user"},{"parts":[{"text":"c"},{"text":"d"}],"role":"model"},{"parts":[{"functionResponse":{"id":"call_1","name":"t","response":{"result":""}}},{"text":"e"}],"role":"user"}]})"},
      {"made-up ids stay home; an empty id goes as it is",
       {.model = "g",
        .messages = {message(Role::Assistant,
                             {tool_call("gemini_1_0123", "fs_list", "{}"), tool_call("", "fs_read", "null")}),
                     message(Role::Tool, {tool_result("gemini_1_0123", "fs_list", {text("x")}),
                                          tool_result("", "fs_read", {text("y")}, true)})}},
       R"({"contents":[{"parts":[{"functionCall":{"args":{},"name":"fs_list"}},{"functionCall":{"args":null,"id":"","name":"fs_read"}}],"role":"model"},{"parts":[{"functionResponse":{"name":"fs_list","response":{"result":"x"}}},{"functionResponse":{"id":"","name":"fs_read","response":{"error":"y"}}}],"role":"user"}]})"},
      {"errors join their texts by line feeds; images follow the response",
       {.model = "g",
        .messages = {message(Role::User, {image("image/png", "QUJD")}),
                     message(Role::Tool,
                             {tool_result("call_1", "shell_exec", {text("a"), text("b")}, true),
                              tool_result("call_2", "computer",
                                          {text("shot"), image("image/jpeg", "AAA"),
                                           tool_call("x", "y", "{}"), image("image/png", "BBB")})})}},
       R"({"contents":[{"parts":[{"inlineData":{"data":"QUJD","mimeType":"image/png"}},{"functionResponse":{"id":"call_1","name":"shell_exec","response":{"error":"a\nb"}}},{"functionResponse":{"id":"call_2","name":"computer","response":{"result":"shot"}}},{"inlineData":{"data":"AAA","mimeType":"image/jpeg"}},{"inlineData":{"data":"BBB","mimeType":"image/png"}}],"role":"user"}]})"},
      {"thought signatures go back beside their call, and nothing else of the provider data",
       {.model = "g",
        .messages = {message(Role::Assistant,
                             {tool_call("call_1", "a", "{}", R"({"thoughtSignature":"c2ln","other":1})"),
                              tool_call("call_2", "b", "{}", R"({"thoughtSignature":{"odd":true}})"),
                              tool_call("call_3", "c", "{}", R"(["thoughtSignature"])"),
                              tool_call("call_4", "d", "{}", R"({"signature":"x"})")})}},
       R"({"contents":[{"parts":[{"functionCall":{"args":{},"id":"call_1","name":"a"},"thoughtSignature":"c2ln"},{"functionCall":{"args":{},"id":"call_2","name":"b"},"thoughtSignature":{"odd":true}},{"functionCall":{"args":{},"id":"call_3","name":"c"}},{"functionCall":{"args":{},"id":"call_4","name":"d"}}],"role":"model"}]})"},
      {"an output limit alone",
       {.model = "g", .max_tokens = 4096},
       R"({"contents":[],"generationConfig":{"maxOutputTokens":4096}})"},
      {"every member",
       {.model = "g",
        .messages = {message(Role::User, {text("hi")})},
        .tools = {read_file},
        .system = "S",
        .max_tokens = 100,
        .temperature = 0.7f},
       R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"}],"generationConfig":{"maxOutputTokens":100,"temperature":0.699999988079071},"systemInstruction":{"parts":[{"text":"S"}]},"tools":[{"functionDeclarations":[{"description":"Read a file","name":"fs_read","parametersJsonSchema":{"properties":{"path":{"type":"string"}},"type":"object"}}]}]})"},
      {"a temperature that is not finite",
       {.model = "g", .temperature = std::numeric_limits<float>::infinity()},
       R"({"contents":[],"generationConfig":{"temperature":null}})"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since all of them share the one expectation below.
    SCOPED_TRACE(c.name);
    // The whole body is built anew for each case, so the order of the table does not matter and a
    // case can be added anywhere.
    EXPECT_EQ(json::to_json(tolvar::providers::gemini::build_gemini_request(c.request)), c.body);
  }
}

// Checks the path by itself, without a server. The client's test sends similar ids over a real
// connection and looks at the target that arrives, so a change to the encoding has to satisfy
// both.
TEST(GeminiRequest, TheModelIdStaysInItsPathSegment) {
  struct Case {
    std::string model;
    std::string path;
  };
  // An ordinary id passes unchanged, including its dots and hyphens. In the second case every
  // slash becomes %2F, which leaves a single segment and no steps upward. In the third, "?", "="
  // and "#" are encoded, so the id can neither begin a query nor cut off the rest as a fragment,
  // and "?alt=sse" remains the only query. The last id holds a space and a ready-made %20: the
  // space becomes %20 and the percent sign %25, giving "a%20b%2520c", so that decoding once
  // returns exactly the id that was asked for.
  const Case cases[] = {
      {"gemini-2.5-flash", "models/gemini-2.5-flash:streamGenerateContent?alt=sse"},
      {"../../../v1/files", "models/..%2F..%2F..%2Fv1%2Ffiles:streamGenerateContent?alt=sse"},
      {"x?key=stolen#frag", "models/x%3Fkey%3Dstolen%23frag:streamGenerateContent?alt=sse"},
      {"..", "models/..:streamGenerateContent?alt=sse"},
      {"a b%20c", "models/a%20b%2520c:streamGenerateContent?alt=sse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    // The path has no leading slash, because the client joins it to a base URL that has a path of
    // its own.
    EXPECT_EQ(tolvar::providers::gemini::stream_generate_path(c.model), c.path);
  }
}

}  // namespace
