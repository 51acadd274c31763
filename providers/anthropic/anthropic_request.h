#pragma once
// The Anthropic Messages request of one model turn: the JSON body built from a ChatRequest, with the
// conversation as alternating user and assistant turns (tool results travel in user turns, and turns of
// the same role next to each other are merged), the system texts joined into one cached system block,
// and the tools.
//
//   {"max_tokens":4096,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],
//    "model":"claude-x","stream":true,"system":[{"cache_control":{"type":"ephemeral"},
//    "text":"You are…","type":"text"}]}

#include <optional>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "providers/chat_request.h"
#include "records/message.h"
#include "records/part.h"

namespace tolvar::providers::anthropic {

namespace json = tolvar::base::json;

/// The output limit sent when the request names none.
inline constexpr std::uint32_t kDefaultMaxTokens = 4096;
/// The value of the `anthropic-version` header of every request.
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

/// The request body. Keys come out in ascending order (max_tokens, messages, model, stream, system,
/// temperature, tools); `system` only when a system text exists (the request's, even an empty one, or
/// a system message's), `temperature` only when set (null when not finite), `tools` only when there
/// are any. Never fails.
[[nodiscard]] json::Value build_anthropic_request(const ChatRequest& request);

/// The `messages` array: system messages left out, every other message as a user turn ("user" and
/// "tool") or an assistant turn, a message without any block dropped, and a message whose role matches
/// the previous kept turn's appended to it.
[[nodiscard]] std::vector<json::Value> map_anthropic_messages(const std::vector<records::Message>& messages);

/// The content block of one part: text (none for an empty text), image, tool_use or tool_result (its
/// nested parts mapped the same way).
[[nodiscard]] std::optional<json::Value> anthropic_content_block(const records::Part& part);

}  // namespace tolvar::providers::anthropic
