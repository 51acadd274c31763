#pragma once
// Replies in the Gemini wire format for the loopback server: streamGenerateContent chunks as
// server-sent events (text and thought parts, function calls, finish reasons with usage, blocked
// prompts, errors), model lists and error replies, as the service documents them. Events end with
// "\r\n\r\n", as the service writes them.
//
//   server->enqueue(gemini_stream_reply({gemini_text("Hel"), gemini_text("lo"),
//                                        gemini_finish("STOP", R"({"promptTokenCount":10})")}));

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/loopback_server.h"

namespace tolvar::testing {

/// The response id and model version the builders put in every chunk.
inline constexpr std::string_view kGeminiResponseId = "resp-1";
inline constexpr std::string_view kGeminiModelVersion = "gemini-test-001";

/// One event whose data is the chunk `chunk_json` with "modelVersion" and "responseId" added.
[[nodiscard]] std::string gemini_event(std::string_view chunk_json);
/// A chunk whose first candidate holds one text part (a thought when `thought`).
[[nodiscard]] std::string gemini_text(std::string_view text, bool thought = false);
/// A chunk whose first candidate holds one function call, with its id and the part's thought signature
/// when given.
[[nodiscard]] std::string gemini_function_call(std::string_view name, std::string_view args_json,
                                               std::optional<std::string_view> id = std::nullopt,
                                               std::optional<std::string_view> signature = std::nullopt);
/// A chunk whose first candidate carries `finish_reason` and no parts, with `usage_json` as
/// "usageMetadata" when given.
[[nodiscard]] std::string gemini_finish(std::string_view finish_reason,
                                        std::optional<std::string_view> usage_json = std::nullopt);
/// A chunk whose "promptFeedback" names `block_reason` and that has no candidates.
[[nodiscard]] std::string gemini_blocked(std::string_view block_reason);
/// A chunk carrying {"error":{"code":…,"message":…,"status":…}}.
[[nodiscard]] std::string gemini_error_chunk(int code, std::string_view message, std::string_view status);

/// A 200 event stream (chunked framing, "text/event-stream"), each piece written as one chunk.
[[nodiscard]] Reply gemini_stream_reply(const std::vector<std::string>& pieces);
/// A failed reply with the service's error body {"error":{"code":…,"message":…,"status":…}}.
[[nodiscard]] Reply gemini_error_reply(int status, std::string_view message, std::string_view status_text);
/// A model list {"models":[elements…]}, each element a JSON text.
[[nodiscard]] Reply gemini_models_reply(const std::vector<std::string>& elements);

}  // namespace tolvar::testing
