#pragma once
// Reading a message's parts as the request builders of every wire format need them: its text, its
// text parts and its tool calls.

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

/// The texts of the text parts among `parts`, in order. The views point into `parts`.
[[nodiscard]] std::vector<std::string_view> text_parts(const std::vector<records::Part>& parts);

}  // namespace tolvar::providers
