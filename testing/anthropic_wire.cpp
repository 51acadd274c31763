/*
 * Builds the texts of a streamed Messages reply, one function per event, for a test to string
 * together. The event builders assemble a JSON object and pass it, directly or through block_start
 * and block_delta, to event(), which frames it for the wire. No state is kept and no order is
 * checked, so matching block indexes and a sensible sequence are up to the caller.
 */
#include "testing/anthropic_wire.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json/json.h"
#include "base/json/value.h"
#include "testing/openai_wire.h"

namespace tolvar::testing {
namespace {

namespace json = tolvar::base::json;

// Text that is not JSON makes value() throw, so a mistyped usage text stops the test here.
json::Value parse(std::string_view text) {
  return json::parse(text).value();
}

// The event name is taken from the data's own "type", so the two cannot disagree; `data` must hold
// that key as a string. {"type":"ping"} gives "event: ping", its data line and the blank line that
// ends the event.
std::string event(const json::Value& data) {
  return fmt::format("event: {}\ndata: {}\n\n", data["type"].get<std::string>(), json::to_json(data));
}

std::string block_start(std::uint64_t index, json::Value block) {
  return event({{"type", "content_block_start"}, {"index", index}, {"content_block", std::move(block)}});
}

std::string block_delta(std::uint64_t index, json::Value delta) {
  return event({{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(delta)}});
}

}  // namespace

std::string message_start(std::string_view id, std::string_view model, std::string_view usage_json) {
  // The content starts empty and stop_reason null because blocks and reason follow in later
  // events. The usage is parsed so that it nests as an object, not as a quoted string.
  json::Value message = {{"id", id},
                         {"type", "message"},
                         {"role", "assistant"},
                         {"content", json::Value::array()},
                         {"model", model},
                         {"stop_reason", nullptr},
                         {"stop_sequence", nullptr},
                         {"usage", parse(usage_json)}};
  return event({{"type", "message_start"}, {"message", std::move(message)}});
}

std::string text_block_start(std::uint64_t index, std::string_view text) {
  return block_start(index, {{"type", "text"}, {"text", text}});
}

std::string text_delta(std::uint64_t index, std::string_view text) {
  return block_delta(index, {{"type", "text_delta"}, {"text", text}});
}

std::string thinking_block_start(std::uint64_t index) {
  return block_start(index, {{"type", "thinking"}, {"thinking", ""}});
}

std::string thinking_delta(std::uint64_t index, std::string_view thinking) {
  return block_delta(index, {{"type", "thinking_delta"}, {"thinking", thinking}});
}

std::string tool_use_block_start(std::uint64_t index, std::string_view id, std::string_view name) {
  return block_start(index,
                     {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::Value::object()}});
}

// `partial_json` stays a string and is not parsed, so it may be cut anywhere: `{"a":` and then
// `1}` are two valid pieces.
std::string input_json_delta(std::uint64_t index, std::string_view partial_json) {
  return block_delta(index, {{"type", "input_json_delta"}, {"partial_json", partial_json}});
}

std::string block_stop(std::uint64_t index) {
  return event({{"type", "content_block_stop"}, {"index", index}});
}

std::string message_delta(std::string_view stop_reason, std::string_view usage_json) {
  return event({{"type", "message_delta"},
                {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                {"usage", parse(usage_json)}});
}

std::string message_stop() {
  return event({{"type", "message_stop"}});
}

std::string anthropic_ping() {
  return event({{"type", "ping"}});
}

std::string anthropic_error_event(std::string_view type, std::string_view message) {
  return event({{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
}

Reply anthropic_stream_reply(const std::vector<std::string>& pieces) {
  // The same framing as every event stream here.
  return openai_stream_reply(pieces);
}

Reply anthropic_error_reply(int status, std::string_view type, std::string_view message) {
  json::Value body = {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
  return json_reply(status, json::to_json(body));
}

Reply anthropic_models_reply(const std::vector<std::string>& rows) {
  // Doubled braces are fmt's escape for literal ones; the single {} takes the rows, unchecked.
  // Rows 1 and 2 would give "data":[1,2], no rows "data":[].
  return json_reply(200, fmt::format(R"({{"data":[{}],"has_more":false,"first_id":null,"last_id":null}})",
                                     fmt::join(rows, ",")));
}

}  // namespace tolvar::testing
