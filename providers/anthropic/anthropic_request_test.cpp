// The Anthropic request bodies, byte for byte, for the mapping's edges: system texts, merged turns,
// tool results with images, arguments that were not JSON, and the optional members.

#include "providers/anthropic/anthropic_request.h"

#include <cmath>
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

// Each case builds one request body and compares its serialized text with an exact string, so key
// order, spacing and number format count as much as content. A change to the builder that keeps
// the JSON equal in meaning but moves a key or adds a space still fails here.
TEST(AnthropicRequest, BodiesAreWrittenByteForByte) {
  struct Case {
    const char* name;
    // The cases fill this with designated initializers, which C++ accepts only in the order the
    // members are declared. A new case therefore has to name model before messages and messages
    // before system; members it leaves out keep their defaults, which is how the optional keys
    // come to be absent from the expected body.
    ChatRequest request;
    // Compact JSON with ascending keys at every depth. Numbers are pinned to the digit too: the
    // temperature 0.7f is expected as 0.699999988079071, the float's value written with the
    // precision of a double, not as 0.7.
    std::string body;
  };
  // The schema is written with its keys as type, required, properties, while the expected body has
  // properties, required, type. The case that uses this tool thus also shows that a schema's own
  // keys come out sorted, and that `parameters` is sent under the name `input_schema`.
  const ToolSpec read_file{
      .name = "fs_read",
      .description = "Read a file",
      .parameters =
          json::parse(R"({"type":"object","required":["path"],"properties":{"path":{"type":"string"}}})")
              .value()};
  // Two cases need tracing. System texts: "Be" from the request, then "a" and "b" glued to "ab"
  // with the image between them left out, then "c", joined by blank lines into "Be\n\nab\n\nc".
  // Merged turns: the two tool messages and "next" form one user turn; the assistant message
  // holding just an empty text yields no block and vanishes, so "more" lands in that same turn
  // instead of opening a new one. The thoughtSignature given to the tool call does not appear in
  // the body.
  const Case cases[] = {
      {"no system text anywhere",
       {.model = "claude-x", .messages = {message(Role::User, {text("hi")})}},
       R"({"max_tokens":4096,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude-x","stream":true})"},
      {"the system text, then each system message's texts glued together",
       {.model = "claude-x",
        .messages = {message(Role::System, {text("a"), image("image/png", "QUJD"), text("b")}),
                     message(Role::User, {text("hi")}), message(Role::System, {text("c")})},
        .system = "Be"},
       R"({"max_tokens":4096,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude-x","stream":true,"system":[{"cache_control":{"type":"ephemeral"},"text":"Be\n\nab\n\nc","type":"text"}]})"},
      {"an empty system text still gives a block",
       {.model = "claude-x", .system = ""},
       R"({"max_tokens":4096,"messages":[],"model":"claude-x","stream":true,"system":[{"cache_control":{"type":"ephemeral"},"text":"","type":"text"}]})"},
      {"tool results join the user turn; an empty assistant message disappears",
       {.model = "claude-x",
        .messages = {message(Role::User, {text("look")}),
                     message(Role::Assistant, {text(""), tool_call("c1", "fs_read", R"({"path":"a"})",
                                                                   R"({"thoughtSignature":"s"})")}),
                     message(Role::Tool, {tool_result("c1", "fs_read", {text("A")})}),
                     message(Role::Tool, {tool_result("c2", "shell_exec", {text("oops")}, true)}),
                     message(Role::User, {text("next")}), message(Role::Assistant, {text("")}),
                     message(Role::User, {text("more")})}},
       R"({"max_tokens":4096,"messages":[{"content":[{"text":"look","type":"text"}],"role":"user"},{"content":[{"id":"c1","input":{"path":"a"},"name":"fs_read","type":"tool_use"}],"role":"assistant"},{"content":[{"content":[{"text":"A","type":"text"}],"is_error":false,"tool_use_id":"c1","type":"tool_result"},{"content":[{"text":"oops","type":"text"}],"is_error":true,"tool_use_id":"c2","type":"tool_result"},{"text":"next","type":"text"},{"text":"more","type":"text"}],"role":"user"}],"model":"claude-x","stream":true})"},
      {"two assistant messages in a row make one turn",
       {.model = "claude-x",
        .messages = {message(Role::Assistant, {text("one")}),
                     message(Role::Assistant, {tool_call("c1", "t", "null")})}},
       R"({"max_tokens":4096,"messages":[{"content":[{"text":"one","type":"text"},{"id":"c1","input":null,"name":"t","type":"tool_use"}],"role":"assistant"}],"model":"claude-x","stream":true})"},
      {"images, and tool results with an image or nothing usable",
       {.model = "claude-x",
        .messages =
            {message(Role::User, {text("see"), image("image/jpeg", "AAA")}),
             message(Role::Assistant, {tool_call("c1", "computer", "{}"), tool_call("c2", "fs_read", "{}")}),
             message(Role::Tool, {tool_result("c1", "computer", {text("taken"), image("image/png", "QUJD")}),
                                  tool_result("c2", "fs_read", {text("")})})}},
       R"({"max_tokens":4096,"messages":[{"content":[{"text":"see","type":"text"},{"source":{"data":"AAA","media_type":"image/jpeg","type":"base64"},"type":"image"}],"role":"user"},{"content":[{"id":"c1","input":{},"name":"computer","type":"tool_use"},{"id":"c2","input":{},"name":"fs_read","type":"tool_use"}],"role":"assistant"},{"content":[{"content":[{"text":"taken","type":"text"},{"source":{"data":"QUJD","media_type":"image/png","type":"base64"},"type":"image"}],"is_error":false,"tool_use_id":"c1","type":"tool_result"},{"content":[],"is_error":false,"tool_use_id":"c2","type":"tool_result"}],"role":"user"}],"model":"claude-x","stream":true})"},
      {"arguments that were not JSON go back as the object that holds them",
       {.model = "claude-x",
        .messages = {message(Role::Assistant,
                             {tool_call("c1", "fs_write", R"({"__invalid_json":"{\"path\":"})")})}},
       R"({"max_tokens":4096,"messages":[{"content":[{"id":"c1","input":{"__invalid_json":"{\"path\":"},"name":"fs_write","type":"tool_use"}],"role":"assistant"}],"model":"claude-x","stream":true})"},
      {"every member", {.model = "claude-x", .tools = {read_file}, .system = "S", .max_tokens = 1000, .temperature = 0.7f}, R"({"max_tokens":1000,"messages":[],"model":"claude-x","stream":true,"system":[{"cache_control":{"type":"ephemeral"},"text":"S","type":"text"}],"temperature":0.699999988079071,"tools":[{"description":"Read a file","input_schema":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"},"name":"fs_read"}]})"},
      {"a temperature that is not a number",
       {.model = "claude-x", .temperature = std::numeric_limits<float>::quiet_NaN()},
       R"({"max_tokens":4096,"messages":[],"model":"claude-x","stream":true,"temperature":null})"},
  };
  for (const Case& c : cases) {
    // The bodies are long and much alike, so the case name is what identifies a failure. The check
    // below is an EXPECT, which lets the remaining cases run after one has failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::to_json(tolvar::providers::anthropic::build_anthropic_request(c.request)), c.body);
  }
}

}  // namespace
