#pragma once
// Replies in the OpenAI-compatible wire format for the loopback server: event streams of JSON chunks
// (with comment lines, mid-stream errors and the "[DONE]" line), model lists, generation records, key
// information and error replies, as OpenRouter, OpenAI and Ollama document them.
//
//   server->enqueue(openai_stream_reply({sse_comment("OPENROUTER PROCESSING"),
//                                        sse_data(text_chunk("Hel")), sse_data(text_chunk("lo")),
//                                        sse_data(finish_chunk("stop")), sse_done()}));

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/loopback_server.h"

namespace tolvar::testing {

/// The generation id and model the chunk builders put in every chunk unless told otherwise.
inline constexpr std::string_view kWireGenerationId = "gen-1";
inline constexpr std::string_view kWireModel = "vendor/model-1";

// --- Event-stream pieces ------------------------------------------------------------------------

/// One event carrying `data` (a JSON chunk or any text) and its blank line: "data: {data}\n\n".
[[nodiscard]] std::string sse_data(std::string_view data);
/// A comment line, which keeps connections alive and carries no event: ": {text}\n".
[[nodiscard]] std::string sse_comment(std::string_view text);
/// The end marker of the stream: "data: [DONE]\n\n".
[[nodiscard]] std::string sse_done();

// --- JSON chunks (compact texts) ---------------------------------------------------------------

/// A chunk whose single choice's delta holds `content`.
[[nodiscard]] std::string text_chunk(std::string_view content, std::string_view id = kWireGenerationId,
                                     std::string_view model = kWireModel);
/// A chunk whose delta holds "reasoning".
[[nodiscard]] std::string reasoning_chunk(std::string_view reasoning,
                                          std::string_view id = kWireGenerationId);
/// A chunk whose delta holds one tool-call fragment; absent id and name are left out, as providers
/// do for continuation fragments.
[[nodiscard]] std::string tool_call_chunk(std::uint64_t index, std::optional<std::string_view> call_id,
                                          std::optional<std::string_view> name, std::string_view arguments,
                                          std::string_view id = kWireGenerationId);
/// A chunk whose choice carries "finish_reason" and an empty delta.
[[nodiscard]] std::string finish_chunk(std::string_view reason, std::string_view id = kWireGenerationId);
/// A chunk with an empty "choices" array and `usage_json` as "usage".
[[nodiscard]] std::string usage_chunk(std::string_view usage_json, std::string_view id = kWireGenerationId);
/// A chunk carrying `error_json` as its "error" member, as OpenRouter sends a failure mid-stream.
[[nodiscard]] std::string error_chunk(std::string_view error_json, std::string_view id = kWireGenerationId);

// --- Whole replies ------------------------------------------------------------------------------

/// A 200 event stream (chunked framing, "text/event-stream"), each piece written as one chunk.
[[nodiscard]] Reply openai_stream_reply(const std::vector<std::string>& pieces);
/// A reply with a JSON body.
[[nodiscard]] Reply json_reply(int status, std::string body);
/// A failed reply with an OpenAI-style error body {"error":{"message":…,"type":…,"code":…}} and, when
/// given, a "retry-after" header.
[[nodiscard]] Reply openai_error_reply(int status, std::string_view message,
                                       std::optional<std::string> retry_after = std::nullopt);
/// A model list: {"data":[elements…]}, each element a JSON text.
[[nodiscard]] Reply models_reply(const std::vector<std::string>& elements);
/// OpenRouter's generation record: {"data":{data_json members}}.
[[nodiscard]] Reply generation_reply(std::string_view data_json);
/// OpenRouter's key information: {"data":data_json}.
[[nodiscard]] Reply key_reply(std::string_view data_json);

}  // namespace tolvar::testing
