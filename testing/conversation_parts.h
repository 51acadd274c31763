#pragma once
// Short builders of conversation records for the request-mapping tests of the provider clients:
//
//   ChatRequest request{.model = "m", .messages = {message(Role::User, {text("hi"), image("image/png",
//   "QUJD")}),
//                                                  message(Role::Assistant, {tool_call("c1", "fs_read",
//                                                  R"({"path":"a"})")}), message(Role::Tool,
//                                                  {tool_result("c1", "fs_read", {text("A")})})}};

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "records/message.h"
#include "records/part.h"
#include "records/tool_call.h"

namespace tolvar::testing {

inline records::Message message(records::Role role, std::vector<records::Part> parts) {
  return records::Message{.id = "m", .role = role, .parts = std::move(parts)};
}

inline records::Part text(std::string value) {
  return records::Part(records::part::Text{std::move(value)});
}

/// An image with pixel sizes, which no wire format sends.
inline records::Part image(std::string mime, std::string data_b64) {
  return records::Part(records::part::Image{
      .mime = std::move(mime), .data_b64 = std::move(data_b64), .width = 10, .height = 20});
}

/// A tool call whose arguments are the JSON text `args_json` (which must parse).
inline records::Part tool_call(std::string id, std::string name, std::string_view args_json,
                               std::optional<std::string_view> provider_meta_json = std::nullopt) {
  records::ToolCall call{
      .id = std::move(id), .name = std::move(name), .args = base::json::parse(args_json).value()};
  if (provider_meta_json) call.provider_meta = base::json::parse(*provider_meta_json).value();
  return records::Part(std::move(call));
}

inline records::Part tool_result(std::string call_id, std::string name, std::vector<records::Part> parts,
                                 bool is_error = false) {
  return records::Part(records::part::ToolResult{.call_id = std::move(call_id),
                                                 .name = std::move(name),
                                                 .parts = std::move(parts),
                                                 .is_error = is_error});
}

}  // namespace tolvar::testing
