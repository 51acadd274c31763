/*
 * Builds Gemini stream events and whole replies for tests. The chunk builders assemble a JSON
 * value, turn it into text and pass it to gemini_event, which parses it again to add the fixed ids
 * and frames it as one server-sent event. Those strings are the pieces gemini_stream_reply takes;
 * the error and model list replies are plain JSON outside the stream.
 */
#include "testing/gemini_wire.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json/json.h"
#include "base/json/value.h"
#include "testing/openai_wire.h"

namespace tolvar::testing {
namespace {

namespace json = tolvar::base::json;

json::Value parse(std::string_view text) {
  // The result is unwrapped without a check, so callers must pass well-formed JSON.
  return json::parse(text).value();
}

std::string candidate_chunk(json::Value candidate) {
  json::Value candidates = json::Value::array();
  candidates.push_back(std::move(candidate));
  json::Value chunk = json::Value::object();
  chunk["candidates"] = std::move(candidates);
  return gemini_event(json::to_json(chunk));
}

json::Value content(json::Value part) {
  json::Value parts = json::Value::array();
  parts.push_back(std::move(part));
  json::Value object = json::Value::object();
  object["parts"] = std::move(parts);
  object["role"] = "model";
  return object;
}

}  // namespace

// The chunk must be a JSON object, since two members are set on it by key. The second "\r\n" makes
// the empty line that ends a server-sent event; without it a reader would wait for more data.
std::string gemini_event(std::string_view chunk_json) {
  json::Value chunk = parse(chunk_json);
  chunk["modelVersion"] = kGeminiModelVersion;
  chunk["responseId"] = kGeminiResponseId;
  return fmt::format("data: {}\r\n\r\n", json::to_json(chunk));
}

std::string gemini_text(std::string_view text, bool thought) {
  json::Value part = {{"text", text}};
  // Ordinary text has no "thought" key at all, rather than one set to false.
  if (thought) part["thought"] = true;
  return candidate_chunk({{"content", content(std::move(part))}, {"index", 0}});
}

std::string gemini_function_call(std::string_view name, std::string_view args_json,
                                 std::optional<std::string_view> id,
                                 std::optional<std::string_view> signature) {
  // Parsing makes the arguments a nested JSON value; passed as text they would become a quoted
  // string.
  json::Value call = {{"name", name}, {"args", parse(args_json)}};
  if (id) call["id"] = *id;
  json::Value part = {{"functionCall", std::move(call)}};
  if (signature) part["thoughtSignature"] = *signature;
  return candidate_chunk({{"content", content(std::move(part))}, {"index", 0}});
}

std::string gemini_finish(std::string_view finish_reason, std::optional<std::string_view> usage_json) {
  json::Value candidate = json::Value::object();
  candidate["finishReason"] = finish_reason;
  candidate["index"] = 0;
  json::Value candidates = json::Value::array();
  candidates.push_back(std::move(candidate));
  json::Value chunk = json::Value::object();
  chunk["candidates"] = std::move(candidates);
  // Usage sits at the top of the chunk beside "candidates", where candidate_chunk has no place for
  // it.
  if (usage_json) chunk["usageMetadata"] = parse(*usage_json);
  return gemini_event(json::to_json(chunk));
}

std::string gemini_blocked(std::string_view block_reason) {
  json::Value chunk = {{"promptFeedback", {{"blockReason", block_reason}}}};
  return gemini_event(json::to_json(chunk));
}

std::string gemini_error_chunk(int code, std::string_view message, std::string_view status) {
  json::Value chunk = {{"error", {{"code", code}, {"message", message}, {"status", status}}}};
  return gemini_event(json::to_json(chunk));
}

Reply gemini_stream_reply(const std::vector<std::string>& pieces) {
  // The same framing as every event stream here.
  return openai_stream_reply(pieces);
}

Reply gemini_error_reply(int status, std::string_view message, std::string_view status_text) {
  json::Value body = {{"error", {{"code", status}, {"message", message}, {"status", status_text}}}};
  return json_reply(status, json::to_json(body));
}

Reply gemini_models_reply(const std::vector<std::string>& elements) {
  // Doubled braces are fmt's escape for literal ones. Elements go in verbatim, and an empty list
  // gives {"models":[]}.
  return json_reply(200, fmt::format(R"({{"models":[{}]}})", fmt::join(elements, ",")));
}

}  // namespace tolvar::testing
