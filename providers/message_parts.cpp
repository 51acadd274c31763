#include "providers/message_parts.h"

#include <variant>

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

std::vector<std::string_view> text_parts(const std::vector<records::Part>& parts) {
  std::vector<std::string_view> texts;
  for (const records::Part& part : parts)
    if (const auto* text = std::get_if<records::part::Text>(&part)) texts.push_back(text->text);
  return texts;
}

}  // namespace tolvar::providers
