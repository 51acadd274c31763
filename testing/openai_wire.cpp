/*
 * Builds the wire texts by formatting, in layers: quoted() turns plain text into a JSON string,
 * chunk() puts the envelope around a choices array, sse_data() frames the result as an event, and
 * openai_stream_reply() sends such pieces as one reply. Parameters ending in _json, and the
 * elements of models_reply(), are pasted in unchanged, so the caller must pass valid JSON there.
 */
#include "testing/openai_wire.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json/json.h"
#include "base/json/writer.h"

namespace tolvar::testing {
namespace {

namespace json = tolvar::base::json;

// The result brings its own quotation marks, which is why the templates have none around those
// placeholders.
std::string quoted(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// A chunk with the usual envelope around `choices_json`.
std::string chunk(std::string_view id, std::string_view model, std::string_view choices_json) {
  // The creation time is fixed, so equal arguments give equal text that a test can compare.
  return fmt::format(
      R"({{"id":{},"object":"chat.completion.chunk","created":1700000000,"model":{},"choices":{}}})",
      quoted(id), quoted(model), choices_json);
}

// The null finish_reason marks the choice as still running; finish_chunk() writes the ending one.
std::string delta_choice(std::string_view delta_json) {
  return fmt::format(R"([{{"index":0,"delta":{},"finish_reason":null}}])", delta_json);
}

}  // namespace

// The second newline is the blank line that ends the event. data must be a single line, as the
// prefix is written just once.
std::string sse_data(std::string_view data) {
  return fmt::format("data: {}\n\n", data);
}

// One newline and no blank line, so a comment does not end an event.
std::string sse_comment(std::string_view text) {
  return fmt::format(": {}\n", text);
}

std::string sse_done() {
  return "data: [DONE]\n\n";
}

std::string text_chunk(std::string_view content, std::string_view id, std::string_view model) {
  return chunk(id, model,
               delta_choice(fmt::format(R"({{"role":"assistant","content":{}}})", quoted(content))));
}

std::string reasoning_chunk(std::string_view reasoning, std::string_view id) {
  return chunk(id, kWireModel,
               delta_choice(fmt::format(R"({{"content":"","reasoning":{}}})", quoted(reasoning))));
}

// The fragment is built from left to right with its braces left open until the arguments close
// them. Index 0 with no id or name and arguments "1" gives
// {"index":0,"function":{"arguments":"1"}}.
std::string tool_call_chunk(std::uint64_t index, std::optional<std::string_view> call_id,
                            std::optional<std::string_view> name, std::string_view arguments,
                            std::string_view id) {
  std::string fragment = fmt::format(R"({{"index":{})", index);
  if (call_id) fragment += fmt::format(R"(,"id":{},"type":"function")", quoted(*call_id));
  fragment += R"(,"function":{)";
  // The trailing comma is correct because "arguments" follows in every case.
  if (name) fragment += fmt::format(R"("name":{},)", quoted(*name));
  fragment += fmt::format(R"("arguments":{}}}}})", quoted(arguments));
  return chunk(id, kWireModel, delta_choice(fmt::format(R"({{"tool_calls":[{}]}})", fragment)));
}

std::string finish_chunk(std::string_view reason, std::string_view id) {
  return chunk(id, kWireModel,
               fmt::format(R"([{{"index":0,"delta":{{}},"finish_reason":{}}}])", quoted(reason)));
}

// Does not go through chunk(), since "usage" sits beside "choices" at the top level, so there is
// no "created" member here.
std::string usage_chunk(std::string_view usage_json, std::string_view id) {
  return fmt::format(R"({{"id":{},"object":"chat.completion.chunk","model":{},"choices":[],"usage":{}}})",
                     quoted(id), quoted(kWireModel), usage_json);
}

std::string error_chunk(std::string_view error_json, std::string_view id) {
  return fmt::format(
      R"({{"id":{},"object":"chat.completion.chunk","model":{},"error":{},"choices":[{{"index":0,"delta":{{"content":""}},"finish_reason":"error"}}]}})",
      quoted(id), quoted(kWireModel), error_json);
}

// Pieces go out as they are and in order. Framing and the end marker are up to the caller, so
// leaving out sse_done() plays a stream that stops without it.
Reply openai_stream_reply(const std::vector<std::string>& pieces) {
  Reply reply(200);
  reply.header("Content-Type", "text/event-stream").header("Cache-Control", "no-cache").chunked();
  for (const std::string& piece : pieces)
    reply.send(piece);
  return reply;
}

Reply json_reply(int status, std::string body) {
  Reply reply(status);
  reply.header("Content-Type", "application/json").send(std::move(body));
  return reply;
}

// The status is used twice, as the HTTP status and as the number in "code": 429 gives "code":429.
Reply openai_error_reply(int status, std::string_view message, std::optional<std::string> retry_after) {
  Reply reply = json_reply(status, fmt::format(R"({{"error":{{"message":{},"type":"error","code":{}}}}})",
                                               quoted(message), status));
  if (retry_after) reply.header("retry-after", std::move(*retry_after));
  return reply;
}

// An empty list gives "data":[].
Reply models_reply(const std::vector<std::string>& elements) {
  return json_reply(200, fmt::format(R"({{"object":"list","data":[{}]}})", fmt::join(elements, ",")));
}

// data_json is the whole value, braces included: {"id":"x"} becomes {"data":{"id":"x"}}.
Reply generation_reply(std::string_view data_json) {
  return json_reply(200, fmt::format(R"({{"data":{}}})", data_json));
}

Reply key_reply(std::string_view data_json) {
  return json_reply(200, fmt::format(R"({{"data":{}}})", data_json));
}

}  // namespace tolvar::testing
