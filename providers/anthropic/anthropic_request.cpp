#include "providers/anthropic/anthropic_request.h"

#include <string>
#include <utility>
#include <variant>

#include "providers/anthropic/anthropic_tools.h"
#include "providers/message_envelopes.h"
#include "providers/message_parts.h"
#include "providers/request_temperature.h"

namespace tolvar::providers::anthropic {
namespace {

using records::Message;
using records::Part;
using records::Role;

json::Value text_block(const std::string& text) {
  json::Value block = json::Value::object();
  block["type"] = "text";
  block["text"] = text;
  return block;
}

json::Value image_block(const records::part::Image& image) {
  json::Value source = json::Value::object();
  source["type"] = "base64";
  source["media_type"] = image.mime;
  source["data"] = image.data_b64;
  json::Value block = json::Value::object();
  block["type"] = "image";
  block["source"] = std::move(source);
  return block;
}

json::Value tool_use_block(const records::ToolCall& call) {
  json::Value block = json::Value::object();
  block["type"] = "tool_use";
  block["id"] = call.id;
  block["name"] = call.name;
  block["input"] = call.args;
  return block;
}

json::Value tool_result_block(const records::part::ToolResult& result) {
  json::Value content = json::Value::array();
  for (const Part& nested : result.parts)
    if (auto block = anthropic_content_block(nested)) content.push_back(std::move(*block));
  json::Value block = json::Value::object();
  block["type"] = "tool_result";
  block["tool_use_id"] = result.call_id;
  block["content"] = std::move(content);
  block["is_error"] = result.is_error;
  return block;
}

json::Value system_blocks(std::string text) {
  json::Value cache_control = json::Value::object();
  cache_control["type"] = "ephemeral";
  json::Value block = json::Value::object();
  block["type"] = "text";
  block["text"] = std::move(text);
  block["cache_control"] = std::move(cache_control);
  json::Value blocks = json::Value::array();
  blocks.push_back(std::move(block));
  return blocks;
}

}  // namespace

std::optional<json::Value> anthropic_content_block(const Part& part) {
  return std::visit(
      [](const auto& value) -> std::optional<json::Value> {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, records::part::Text>) {
          if (value.text.empty()) return std::nullopt;
          return text_block(value.text);
        } else if constexpr (std::is_same_v<T, records::part::Image>) {
          return image_block(value);
        } else if constexpr (std::is_same_v<T, records::ToolCall>) {
          return tool_use_block(value);
        } else {
          return tool_result_block(value);
        }
      },
      static_cast<const Part::variant&>(part));
}

std::vector<json::Value> map_anthropic_messages(const std::vector<Message>& messages) {
  RoleTurns turns;
  for (const Message& message : messages) {
    if (message.role == Role::System) continue;
    std::vector<json::Value> blocks;
    for (const Part& part : message.parts)
      if (auto block = anthropic_content_block(part)) blocks.push_back(std::move(*block));
    // Tool results travel in user turns, joining the user's own blocks around them.
    add_to_turns(turns, message.role == Role::Assistant ? "assistant" : "user", std::move(blocks));
  }
  return wrap_anthropic_messages(std::move(turns));
}

json::Value build_anthropic_request(const ChatRequest& request) {
  json::Value body = json::Value::object();
  body["model"] = request.model;
  body["max_tokens"] = request.max_tokens.value_or(kDefaultMaxTokens);
  json::Value messages = json::Value::array();
  for (json::Value& message : map_anthropic_messages(request.messages))
    messages.push_back(std::move(message));
  body["messages"] = std::move(messages);
  body["stream"] = true;
  if (auto system = joined_system_text(request.system, request.messages))
    body["system"] = system_blocks(std::move(*system));
  if (!request.tools.empty()) {
    json::Value tools = json::Value::array();
    for (json::Value& tool : anthropic_tool_declarations(request.tools))
      tools.push_back(std::move(tool));
    body["tools"] = std::move(tools);
  }
  if (request.temperature) body["temperature"] = temperature_value(*request.temperature);
  return body;
}

}  // namespace tolvar::providers::anthropic
