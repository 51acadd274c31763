#pragma once
// The Gemini request of one model turn: the streamGenerateContent body built from a ChatRequest, with
// the conversation as "user" and "model" contents (messages of the same role next to each other are
// merged), the system texts joined into the system instruction, function calls and results with their
// ids (made-up ones left out) and thought signatures, the function declarations and the generation
// settings.
//
//   {"contents":[{"parts":[{"text":"hi"}],"role":"user"}],"generationConfig":{"maxOutputTokens":4096},
//    "systemInstruction":{"parts":[{"text":"You are…"}]}}

#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "providers/chat_request.h"
#include "records/message.h"
#include "records/part.h"

namespace tolvar::providers::gemini {

namespace json = tolvar::base::json;

/// The prefix of the call ids the stream dialect makes up for calls that came without one. Such ids
/// never go back to the service.
inline constexpr std::string_view kSyntheticCallIdPrefix = "gemini_";

/// The request body: "contents" always; "generationConfig" when an output limit or a temperature is
/// set; "systemInstruction" when a system text exists (the request's, even an empty one, or a system
/// message's); "tools" with one "functionDeclarations" entry when there are tools. Never fails.
[[nodiscard]] json::Value build_gemini_request(const ChatRequest& request);

/// The "contents" array: system messages left out, assistant messages as "model" contents and user and
/// tool messages as "user" contents, a message without parts dropped, and a message whose role
/// matches the previous content's appended to it.
[[nodiscard]] std::vector<json::Value> map_gemini_contents(const std::vector<records::Message>& messages);

/// The part objects of one part: none for an empty text; one for a text, an image or a tool call; a
/// function response followed by one inline image per nested image for a tool result.
[[nodiscard]] std::vector<json::Value> map_gemini_part(const records::Part& part);

/// The path of a turn's request under the base URL: "models/{model}:streamGenerateContent?alt=sse"
/// with the model id percent-encoded as one path segment, so that whatever the id holds ("/", "?",
/// "#", "..") the request, which carries the key, goes to that model's endpoint and nowhere else.
[[nodiscard]] std::string stream_generate_path(std::string_view model);

}  // namespace tolvar::providers::gemini
