#pragma once
// Part: one piece of a message's content, tagged by "type": text, image, tool_call (the fields of a
// ToolCall beside the tag) or tool_result, whose own parts nest to any depth.
//
//   Part(part::Text{"hello"})  ->  {"type":"text","text":"hello"}

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/describe.h"
#include "records/tool_call.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

struct Part;

namespace part {

struct Text {
  std::string text{};
  bool operator==(const Text&) const = default;
};

struct Image {
  /// The media type, such as "image/png".
  std::string mime{};
  /// The image bytes in standard Base64, kept as given.
  std::string data_b64{};
  /// Pixel sizes when known; left out of the JSON form when absent.
  std::optional<std::uint32_t> width{};
  std::optional<std::uint32_t> height{};
  bool operator==(const Image&) const = default;
};

/// A tool's answer to one call.
struct ToolResult {
  /// The `id` of the ToolCall answered.
  std::string call_id{};
  /// The tool's name.
  std::string name{};
  /// The tool's output (the tools produce text and image parts).
  std::vector<Part> parts{};
  /// The call failed.
  bool is_error = false;
  bool operator==(const ToolResult&) const = default;
};

}  // namespace part

struct Part : std::variant<part::Text, part::Image, ToolCall, part::ToolResult> {
  using variant::variant;
};

namespace part {

constexpr auto json_record(json::Tag<Text>) {
  return json::record<Text>("struct variant Part::Text", json::required("text", &Text::text));
}

constexpr auto json_record(json::Tag<Image>) {
  using R = Image;
  return json::record<R>("struct variant Part::Image", json::required("mime", &R::mime),
                         json::required("data_b64", &R::data_b64),
                         json::optional("width", &R::width).omitted_when_absent(),
                         json::optional("height", &R::height).omitted_when_absent());
}

constexpr auto json_record(json::Tag<ToolResult>) {
  using R = ToolResult;
  return json::record<R>("struct variant Part::ToolResult", json::required("call_id", &R::call_id),
                         json::required("name", &R::name), json::required("parts", &R::parts),
                         json::defaulted("is_error", &R::is_error));
}

}  // namespace part

constexpr auto json_union(json::Tag<Part>) {
  return json::tagged_union<Part>("type", "internally tagged enum Part", "text", "image", "tool_call",
                                  "tool_result");
}

}  // namespace tolvar::records

// The codecs are instantiated once, in records/part.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct UnionCodec<records::Part>;
}  // namespace tolvar::base::json
