#pragma once
// Replies in the Anthropic Messages wire format for the loopback server: named server-sent events
// (message_start, content blocks with their deltas, message_delta, message_stop, ping, error), model
// lists and error replies, as the service documents them.
//
//   server->enqueue(anthropic_stream_reply({message_start(), text_block_start(0), text_delta(0, "Hi"),
//                                           block_stop(0), message_delta("end_turn",
//                                           R"({"output_tokens":2})"), message_stop()}));

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testing/loopback_server.h"

namespace tolvar::testing {

/// The message id and model the builders use unless told otherwise.
inline constexpr std::string_view kAnthropicMessageId = "msg_01";
inline constexpr std::string_view kAnthropicModel = "claude-test-1";

// --- Events, each "event: {type}\ndata: {json}\n\n" ------------------------------------------------

/// message_start with the message's id, model and `usage_json`.
[[nodiscard]] std::string message_start(
    std::string_view id = kAnthropicMessageId, std::string_view model = kAnthropicModel,
    std::string_view usage_json = R"({"input_tokens":10,"output_tokens":1})");
/// content_block_start of a text block opening with `text`.
[[nodiscard]] std::string text_block_start(std::uint64_t index, std::string_view text = "");
[[nodiscard]] std::string text_delta(std::uint64_t index, std::string_view text);
/// content_block_start of a thinking block.
[[nodiscard]] std::string thinking_block_start(std::uint64_t index);
[[nodiscard]] std::string thinking_delta(std::uint64_t index, std::string_view thinking);
/// content_block_start of a tool_use block with an empty input.
[[nodiscard]] std::string tool_use_block_start(std::uint64_t index, std::string_view id,
                                               std::string_view name);
[[nodiscard]] std::string input_json_delta(std::uint64_t index, std::string_view partial_json);
[[nodiscard]] std::string block_stop(std::uint64_t index);
/// message_delta with the stop reason and `usage_json`.
[[nodiscard]] std::string message_delta(std::string_view stop_reason, std::string_view usage_json);
[[nodiscard]] std::string message_stop();
[[nodiscard]] std::string anthropic_ping();
/// An error event: {"type":"error","error":{"type":…,"message":…}}.
[[nodiscard]] std::string anthropic_error_event(std::string_view type, std::string_view message);

// --- Whole replies ------------------------------------------------------------------------------

/// A 200 event stream (chunked framing, "text/event-stream"), each piece written as one chunk.
[[nodiscard]] Reply anthropic_stream_reply(const std::vector<std::string>& pieces);
/// A failed reply with the service's error body {"type":"error","error":{"type":…,"message":…}}.
[[nodiscard]] Reply anthropic_error_reply(int status, std::string_view type, std::string_view message);
/// A model list {"data":[rows…],"has_more":false,…}, each row a JSON text.
[[nodiscard]] Reply anthropic_models_reply(const std::vector<std::string>& rows);

}  // namespace tolvar::testing
