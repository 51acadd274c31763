#pragma once
// Reading a message's parts as the request builders of every wire format need them: its text, its
// text parts, its tool calls and the images of a conversation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/message.h"

namespace tolvar::providers {

/// The message's tool_call parts, in order. The pointers are never null and point into `message`.
[[nodiscard]] std::vector<const records::ToolCall*> tool_call_parts(const records::Message& message);

/// The texts of the message's text parts concatenated in order with no separator; empty when it has
/// none.
[[nodiscard]] std::string message_text(const records::Message& message);

/// One system text for the wire formats that take it apart from the conversation: `system` (even an
/// empty one) and the text of each system message among `messages` (even an empty one), in order,
/// joined by blank lines ("\n\n"); nullopt when there is neither.
[[nodiscard]] std::optional<std::string> joined_system_text(const std::optional<std::string>& system,
                                                            const std::vector<records::Message>& messages);

/// The images a request sends: an image part counts 1, a tool result the images among its nested parts.
[[nodiscard]] std::uint32_t count_message_images(const std::vector<records::Message>& messages);

/// The texts of the text parts among `parts`, in order. The views point into `parts`.
[[nodiscard]] std::vector<std::string_view> text_parts(const std::vector<records::Part>& parts);

}  // namespace tolvar::providers
