// The HTTP side of provider calls that needs no server: which "retry-after" values are taken.

#include "providers/http_failure.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using tolvar::base::http::ResponseHead;

// Only a value made of visible ASCII (0x20 to 0x7E) and tabs is taken; anything else counts as absent.
TEST(UsableRetryAfter, TakesVisibleAsciiAndTabsOnly) {
  struct Case {
    const char* name;
    std::string value;
    bool usable;
  };
  const Case cases[] = {
      {"digits", "7", true},
      {"spaces and tabs", "\t 7 \t", true},
      {"an HTTP date", "Wed, 21 Oct 2015 07:28:00 GMT", true},
      {"the whole visible range", "~ !", true},
      {"empty", "", true},
      {"a control character", std::string("7\x01"), false},
      {"a NUL byte", std::string("7\0", 2), false},
      {"a line feed", "7\n", false},
      {"DEL", "7\x7f", false},
      {"a byte above 0x7F", "7\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseHead head{.status = 429, .headers = {{"Retry-After", c.value}}};
    std::optional<std::string_view> expected;
    if (c.usable) expected = c.value;
    EXPECT_EQ(tolvar::providers::usable_retry_after(head), expected);
  }
  // The first header of that name is the one looked at.
  ResponseHead twice{.status = 429, .headers = {{"retry-after", "7\x01"}, {"Retry-After", "3"}}};
  EXPECT_EQ(tolvar::providers::usable_retry_after(twice), std::nullopt);
  EXPECT_EQ(tolvar::providers::usable_retry_after(ResponseHead{.status = 429}), std::nullopt);
}

}  // namespace
