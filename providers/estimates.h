#pragma once
// Size estimates of a request, which decide which chain entries are large enough and whether a model
// must take images. Sizes are bytes of UTF-8 text; an image counts 1300 tokens.

#include <cstdint>

#include "providers/chat_request.h"
#include "records/part.h"

namespace tolvar::providers {

/// The tokens one image adds to a prompt estimate.
inline constexpr std::uint64_t kImageTokenEstimate = 1300;

/// The tokens of `bytes` bytes of UTF-8 text: a quarter, rounded up. The one rule every token estimate
/// of text uses, for prompts and for answers whose provider reported no usage.
[[nodiscard]] constexpr std::uint64_t estimate_text_tokens(std::uint64_t bytes) {
  return bytes / 4 + (bytes % 4 != 0 ? 1 : 0);
}

/// 1 for an image part, the sum over the nested parts for a tool result, 0 otherwise.
[[nodiscard]] std::uint32_t count_images(const records::Part& part);

/// Bytes of text a part sends: a text part's text; a tool call's name plus its arguments as compact
/// JSON (the id and provider data not counted); a tool result's nested parts; 0 for an image.
[[nodiscard]] std::uint64_t part_text_size(const records::Part& part);

/// The input tokens of a request: estimate_text_tokens of the text of every part, the system text and
/// every tool's name, description and compact schema, plus 1300 per image.
[[nodiscard]] std::uint64_t estimate_prompt_tokens(const ChatRequest& request);

}  // namespace tolvar::providers
