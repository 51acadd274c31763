/*
 * Builds the trimmed copy of a conversation by walking it backwards, messages, parts and nested
 * parts alike. One image counter runs through the whole walk, so the newest images are met first
 * and use up the allowance. Long texts are cut on the way, independently of that count.
 */
#include "agent-core/context_trim.h"

#include <string>
#include <variant>

#include <fmt/format.h>

#include "base/text/char_boundary.h"

namespace tolvar::agent_core {
namespace {

void cut_long_text(std::string& text) {
  if (text.size() <= kTrimThresholdBytes) return;
  // Head and tail limits add up to the threshold, so for a longer text tail_start lies past
  // head_end and the difference below cannot wrap. Raising either limit alone would break that.
  // With the marker the result can exceed the threshold again, so trimming a trimmed copy may cut
  // twice.
  std::size_t head_end = base::text::floor_char_boundary(text, kTrimHeadBytes);
  std::size_t tail_start = base::text::ceil_char_boundary(text, text.size() - kTrimTailBytes);
  std::string_view view = text;
  text = fmt::format("{}\n[\u2026 {} bytes omitted \u2026]\n{}", view.substr(0, head_end),
                     tail_start - head_end, view.substr(tail_start));
}

// Walks one tool result's parts from the last to the first.
void trim_tool_result(records::part::ToolResult& result, std::uint64_t keep_images,
                      std::uint64_t& images_seen) {
  for (auto it = result.parts.rbegin(); it != result.parts.rend(); ++it) {
    records::Part& nested = *it;
    if (std::holds_alternative<records::part::Image>(nested)) {
      ++images_seen;
      // The image is counted before this test, so with keep_images 3 the fourth newest is the
      // first replaced, and with 0 all are.
      if (images_seen > keep_images) nested = records::part::Text{std::string(kScreenshotOmitted)};
    } else if (auto* text = std::get_if<records::part::Text>(&nested)) {
      cut_long_text(text->text);
    }
  }
}

}  // namespace

std::vector<records::Message> trim_context(const std::vector<records::Message>& conversation,
                                           std::uint64_t keep_images) {
  std::vector<records::Message> copy = conversation;
  std::uint64_t images_seen = 0;
  for (auto message = copy.rbegin(); message != copy.rend(); ++message) {
    for (auto part = message->parts.rbegin(); part != message->parts.rend(); ++part) {
      if (auto* result = std::get_if<records::part::ToolResult>(&*part))
        trim_tool_result(*result, keep_images, images_seen);
    }
  }
  return copy;
}

}  // namespace tolvar::agent_core
