#pragma once
// The rules each model service holds a request's conversation to, as the services enforce them, for
// loopback servers that refuse what the service refuses: with HTTP 400 and the service's own error.
//
//   server->set_handler([](const RecordedRequest& request) {
//     if (auto refused = anthropic_refusal(request.body)) return std::move(*refused);
//     return anthropic_stream_reply({...});
//   });
//
// OpenAI-compatible services: an assistant message with "tool_calls" must be followed by tool messages
// answering each call id, and a tool message must answer a call of the assistant message before it.
// Anthropic Messages: the first turn is the user's, roles alternate, no turn is empty, every tool_use
// has its tool_result in the next turn and every tool_result answers a tool_use of the turn before.
// Gemini: roles alternate, no content is empty, a function-call turn is followed by a turn of as many
// function responses, and function responses come only right after a function-call turn.

#include <optional>
#include <string_view>

#include "testing/loopback_server.h"

namespace tolvar::testing {

/// The OpenAI-compatible service's answer to a chat-completions body that breaks its rules (or is not
/// JSON); nothing when it keeps them.
[[nodiscard]] std::optional<Reply> openai_refusal(std::string_view body);
/// The same for an Anthropic Messages body.
[[nodiscard]] std::optional<Reply> anthropic_refusal(std::string_view body);
/// The same for a Gemini generate-content body.
[[nodiscard]] std::optional<Reply> gemini_refusal(std::string_view body);

}  // namespace tolvar::testing
