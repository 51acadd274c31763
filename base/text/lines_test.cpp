#include "base/text/lines.h"

#include <string_view>

#include <gtest/gtest.h>

namespace {

TEST(FirstLine, EndsAtTheFirstLineFeed) {
  struct Case {
    std::string_view text;
    std::string_view line;
  };
  const Case cases[] = {
      {"", ""},
      {"one line", "one line"},
      {"a\nb", "a"},
      {"a\r\nb", "a"},
      {"\nb", ""},
      {"\r\n", ""},
      // A carriage return alone ends nothing, and one that is not right before the line feed stays.
      {"a\rb", "a\rb"},
      {"a\r \nb", "a\r "},
      {"a\r\r\nb", "a\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(tolvar::base::text::first_line(c.text), c.line);
  }
}

}  // namespace
