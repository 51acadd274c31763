/*
 * Pulls text, tool calls and image counts out of messages without changing them. text_parts is the
 * filter that message_text concatenates, and joined_system_text builds on message_text. The
 * pointers and views handed out refer to the caller's parts, so they must not be used after those
 * parts are changed or destroyed.
 */
#include "providers/message_parts.h"

#include <variant>

#include "providers/estimates.h"

namespace tolvar::providers {

std::vector<const records::ToolCall*> tool_call_parts(const records::Message& message) {
  std::vector<const records::ToolCall*> calls;
  for (const records::Part& part : message.parts)
    if (const auto* call = std::get_if<records::ToolCall>(&part)) calls.push_back(call);
  return calls;
}

std::string message_text(const records::Message& message) {
  std::string text;
  for (std::string_view piece : text_parts(message.parts))
    text += piece;
  return text;
}

std::optional<std::string> joined_system_text(const std::optional<std::string>& system,
                                              const std::vector<records::Message>& messages) {
  std::optional<std::string> joined = system;
  for (const records::Message& message : messages) {
    if (message.role != records::Role::System) continue;
    // Tests whether a text exists, not whether it is empty: an empty `system` followed by a system
    // message "b" gives "\n\nb", while no `system` gives "b".
    if (joined)
      *joined += "\n\n";
    else
      joined.emplace();
    *joined += message_text(message);
  }
  return joined;
}

std::uint32_t count_message_images(const std::vector<records::Message>& messages) {
  std::uint32_t images = 0;
  for (const records::Message& message : messages)
    for (const records::Part& part : message.parts)
      images += count_images(part);
  return images;
}

std::vector<std::string_view> text_parts(const std::vector<records::Part>& parts) {
  std::vector<std::string_view> texts;
  for (const records::Part& part : parts)
    if (const auto* text = std::get_if<records::part::Text>(&part)) texts.push_back(text->text);
  return texts;
}

}  // namespace tolvar::providers
