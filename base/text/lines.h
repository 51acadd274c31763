#pragma once
// Lines of text as the tools show them: a line ends at a line feed, and a carriage return right before
// that line feed belongs to the line ending, not to the line.

#include <string_view>

namespace tolvar::base::text {

/// Everything before the first line feed, a carriage return right before it dropped; the whole text
/// when it has no line feed. The view points into `text`.
[[nodiscard]] std::string_view first_line(std::string_view text);

}  // namespace tolvar::base::text
