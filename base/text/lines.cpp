/*
 * Finds the line's end with one forward search and one look back.
 */
#include "base/text/lines.h"

namespace tolvar::base::text {

std::string_view first_line(std::string_view text) {
  std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return text;
  // end is 0 when the text starts with a line feed.
  if (end > 0 && text[end - 1] == '\r') --end;
  return text.substr(0, end);
}

}  // namespace tolvar::base::text
