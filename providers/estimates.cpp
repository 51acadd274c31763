/*
 * Estimates the size of a chat request in tokens from the bytes of its text and the number of its
 * images. estimate_prompt_tokens visits every part of every message, and the two per-part
 * functions recurse into tool results, so nested content counts like top-level content. The bytes
 * of messages, system text and tools are summed before the conversion to tokens, so rounding up
 * happens once per request and not once per part.
 */
#include "providers/estimates.h"

#include <variant>

#include "base/json/json.h"
#include "base/overloaded.h"

namespace tolvar::providers {
namespace {

// Writes the value out only to measure it, so spacing in the original JSON does not count.
std::uint64_t compact_json_size(const json::Value& value) {
  return json::to_json(value).size();
}

}  // namespace

std::uint32_t count_images(const records::Part& part) {
  return std::visit(base::Overloaded{
                        [](const records::part::Image&) -> std::uint32_t { return 1; },
                        [](const records::part::ToolResult& result) -> std::uint32_t {
                          std::uint32_t images = 0;
                          for (const records::Part& nested : result.parts)
                            images += count_images(nested);
                          return images;
                        },
                        [](const auto&) -> std::uint32_t { return 0; },
                    },
                    static_cast<const records::Part::variant&>(part));
}

// There is no catch-all case here, unlike in count_images: a new kind of part fails to compile
// until its size is decided, while count_images would count it as 0.
std::uint64_t part_text_size(const records::Part& part) {
  return std::visit(base::Overloaded{
                        [](const records::part::Text& text) -> std::uint64_t { return text.text.size(); },
                        [](const records::part::Image&) -> std::uint64_t { return 0; },
                        [](const records::ToolCall& call) -> std::uint64_t {
                          return call.name.size() + compact_json_size(call.args);
                        },
                        [](const records::part::ToolResult& result) -> std::uint64_t {
                          std::uint64_t size = 0;
                          for (const records::Part& nested : result.parts)
                            size += part_text_size(nested);
                          return size;
                        },
                    },
                    static_cast<const records::Part::variant&>(part));
}

std::uint64_t estimate_prompt_tokens(const ChatRequest& request) {
  std::uint64_t bytes = 0;
  std::uint64_t images = 0;
  for (const records::Message& message : request.messages) {
    for (const records::Part& part : message.parts) {
      bytes += part_text_size(part);
      images += count_images(part);
    }
  }
  if (request.system) bytes += request.system->size();
  for (const records::ToolSpec& tool : request.tools)
    bytes += tool.name.size() + tool.description.size() + compact_json_size(tool.parameters);
  return estimate_text_tokens(bytes) + kImageTokenEstimate * images;
}

}  // namespace tolvar::providers
