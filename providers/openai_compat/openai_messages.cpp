/*
 * Turns a chat request into the list of JSON messages, walking the conversation once and choosing
 * a mapping by role. System, user and assistant messages yield exactly one entry each, while a
 * tool message appends none, one or several, which is why its helper writes straight into the
 * output list. Parts that have no place in a role are dropped without an error. Nothing is kept
 * between calls, and the output follows the order of the conversation.
 */
#include "providers/openai_compat/openai_messages.h"

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/json/json.h"
#include "providers/message_parts.h"

namespace tolvar::providers {
namespace {

using records::Message;
using records::Part;
using records::Role;

json::Value role_message(std::string_view role, json::Value content) {
  json::Value message = json::Value::object();
  message["role"] = role;
  message["content"] = std::move(content);
  return message;
}

json::Value text_content_part(std::string_view text) {
  json::Value part = json::Value::object();
  part["type"] = "text";
  part["text"] = text;
  return part;
}

// The image data is already base64 and is inserted as it stands: mime "image/png" with data
// "iVBOR" becomes "data:image/png;base64,iVBOR".
json::Value image_content_part(const records::part::Image& image) {
  json::Value url = json::Value::object();
  url["url"] = fmt::format("data:{};base64,{}", image.mime, image.data_b64);
  json::Value part = json::Value::object();
  part["type"] = "image_url";
  part["image_url"] = std::move(url);
  return part;
}

// True for a message without parts as well, so an empty user message goes out as an empty text and
// not as an empty array.
bool only_text_parts(const Message& message) {
  for (const Part& part : message.parts)
    if (!std::holds_alternative<records::part::Text>(part)) return false;
  return true;
}

// Texts alone collapse into one string, so "a" and "b" are sent as "ab". One part of another kind
// switches to an array in which each text and image stays a separate entry, in order, and tool
// parts are skipped.
json::Value user_content(const Message& message) {
  if (only_text_parts(message)) return message_text(message);
  json::Value content = json::Value::array();
  for (const Part& part : message.parts)
    if (auto mapped = openai_content_part(part)) content.push_back(std::move(*mapped));
  return content;
}

json::Value assistant_message(const Message& message) {
  std::string text = message_text(message);
  // An empty text goes out as null, the shape the dialect documents for a message that only calls
  // tools; a message with neither text nor calls gets the empty text instead, since the services
  // refuse an assistant message whose content is null and has no calls.
  auto calls = tool_call_parts(message);
  json::Value content = json::Value(nullptr);
  if (!text.empty() || calls.empty()) content = std::move(text);
  json::Value mapped = role_message("assistant", std::move(content));
  // The member is added only when there are calls; without them it is absent rather than an empty
  // array.
  if (!calls.empty()) {
    json::Value entries = json::Value::array();
    for (json::Value& entry : map_openai_tool_calls(calls))
      entries.push_back(std::move(entry));
    mapped["tool_calls"] = std::move(entries);
  }
  return mapped;
}

// Every tool result of a tool message as a message of its own, then its images in one user message.
void append_tool_results(const Message& message, std::vector<json::Value>& out) {
  // Pointers into the message's own parts, valid because the message outlives this call. They are
  // gathered across all results so that the tool messages stay next to each other and the images
  // follow the last one.
  std::vector<const records::part::Image*> images;
  for (const Part& part : message.parts) {
    const auto* result = std::get_if<records::part::ToolResult>(&part);
    if (result == nullptr) continue;
    std::string text;
    // A flag rather than a test for empty text, so an empty first piece still gets its separator:
    // "" and "b" give "\nb".
    bool first = true;
    for (std::string_view piece : text_parts(result->parts)) {
      if (!first) text.push_back('\n');
      text.append(piece);
      first = false;
    }
    // Done before the image note is added, so the prefix leads the content: "x" and "y" of a
    // failed result become "ERROR: x\ny", then the note.
    if (result->is_error) text = fmt::format("ERROR: {}", text);
    // Counts this result's images alone, while the list above keeps growing over all results; the
    // note must not announce another result's images.
    std::size_t image_count = 0;
    for (const Part& inner : result->parts) {
      if (const auto* image = std::get_if<records::part::Image>(&inner)) {
        images.push_back(image);
        ++image_count;
      }
    }
    if (image_count > 0)
      text += fmt::format("\n[{} image(s) attached in the next user message]", image_count);
    json::Value mapped = role_message("tool", std::move(text));
    mapped["tool_call_id"] = result->call_id;
    out.push_back(std::move(mapped));
  }
  if (images.empty()) return;
  json::Value content = json::Value::array();
  content.push_back(text_content_part("Images returned by the tool call(s) above:"));
  for (const records::part::Image* image : images)
    content.push_back(image_content_part(*image));
  out.push_back(role_message("user", std::move(content)));
}

}  // namespace

std::optional<json::Value> openai_content_part(const records::Part& part) {
  if (const auto* text = std::get_if<records::part::Text>(&part)) return text_content_part(text->text);
  if (const auto* image = std::get_if<records::part::Image>(&part)) return image_content_part(*image);
  return std::nullopt;
}

std::vector<json::Value> map_openai_tool_calls(const std::vector<const records::ToolCall*>& calls) {
  std::vector<json::Value> entries;
  entries.reserve(calls.size());
  for (const records::ToolCall* call : calls) {
    json::Value function = json::Value::object();
    function["name"] = call->name;
    // The arguments are serialized to a string, not nested as an object: {"path":"a"} travels as
    // the text "{\"path\":\"a\"}", and null arguments as "null". The call's provider metadata is
    // not copied.
    function["arguments"] = json::to_json(call->args);
    json::Value entry = json::Value::object();
    entry["id"] = call->id;
    entry["type"] = "function";
    entry["function"] = std::move(function);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<json::Value> map_openai_messages(const ChatRequest& request) {
  std::vector<json::Value> out;
  // The extra slot is for the system text. This is only a size hint, since a tool message can add
  // more than one entry.
  out.reserve(request.messages.size() + 1);
  if (request.system) out.push_back(role_message("system", *request.system));
  for (const Message& message : request.messages) {
    switch (message.role) {
      case Role::System:
        out.push_back(role_message("system", message_text(message)));
        break;
      case Role::User:
        out.push_back(role_message("user", user_content(message)));
        break;
      case Role::Assistant:
        out.push_back(assistant_message(message));
        break;
      case Role::Tool:
        append_tool_results(message, out);
        break;
    }
  }
  return out;
}

}  // namespace tolvar::providers
