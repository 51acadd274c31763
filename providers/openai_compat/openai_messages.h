#pragma once
// The conversation in the OpenAI chat-completions shape: role-tagged messages whose tool calls hang
// on the assistant message, one "tool" message per tool result, and images as data URLs. Images a
// tool returned travel in one extra user message right after that message's tool results.
//
//   {"content":"You are…","role":"system"}
//   {"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\"a\"}",
//    "name":"fs_read"},"id":"call_1","type":"function"}]}
//   {"content":"…\n[1 image(s) attached in the next user message]","role":"tool","tool_call_id":"call_1"}
//   {"content":[{"text":"Images returned by the tool call(s) above:","type":"text"},{"image_url":…}],
//    "role":"user"}

#include <optional>
#include <vector>

#include "base/json/value.h"
#include "providers/chat_request.h"
#include "records/part.h"
#include "records/tool_call.h"

namespace tolvar::providers {

namespace json = tolvar::base::json;

/// The "messages" member of a chat request: the system text first when the request has one (even an
/// empty one), then the messages in order. Never fails; parts a role does not carry are left out.
[[nodiscard]] std::vector<json::Value> map_openai_messages(const ChatRequest& request);

/// The content part of a text or an image; nullopt for a tool call or a tool result.
[[nodiscard]] std::optional<json::Value> openai_content_part(const records::Part& part);

/// One call entry per tool call, in order: the arguments travel as compact JSON inside a text.
[[nodiscard]] std::vector<json::Value> map_openai_tool_calls(
    const std::vector<const records::ToolCall*>& calls);

}  // namespace tolvar::providers
