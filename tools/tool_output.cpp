#include "tools/tool_output.h"

#include <cstddef>
#include <utility>
#include <variant>

#include "base/text/char_boundary.h"
#include "base/text/lines.h"

namespace tolvar::tools {
namespace {

constexpr std::size_t kSummaryChars = 160;

ToolOutput one_text(std::string text, bool is_error) {
  ToolOutput output;
  output.parts.emplace_back(records::part::Text{std::move(text)});
  output.is_error = is_error;
  return output;
}

}  // namespace

ToolOutput tool_text(std::string_view text) {
  return one_text(std::string(text), /*is_error=*/false);
}

ToolOutput tool_error(std::string message) {
  return one_text(std::move(message), /*is_error=*/true);
}

ToolOutput tool_error_text(std::string_view message) {
  return one_text(std::string(message), /*is_error=*/true);
}

std::string tool_result_summary(const ToolOutput& output) {
  std::string joined;
  bool first = true;
  for (const records::Part& part : output.parts) {
    const auto* text = std::get_if<records::part::Text>(&part);
    if (!text) continue;
    if (!first) joined.push_back(' ');
    joined.append(text->text);
    first = false;
  }
  std::string summary = output.is_error ? "error: " : "";
  summary.append(base::text::first_scalars(base::text::first_line(joined), kSummaryChars));
  return summary;
}

}  // namespace tolvar::tools

namespace tolvar::base::json {
template struct RecordCodec<tools::ToolOutput>;
}  // namespace tolvar::base::json
