#include "records/channel_argument.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using tolvar::records::channel_argument;
using tolvar::records::channel_number;

// A channel number reads the same in a call's arguments and in its X-Reply-Channel header: what the page
// can write, and nothing else.
TEST(ChannelArgument, OneReaderOfTheNumbersAPageCanWrite) {
  struct Case {
    std::string_view digits;
    std::optional<std::uint64_t> number;
  };
  constexpr Case kCases[] = {
      {"1", 1},
      {"7", 7},
      {"0042", 42},
      {"9007199254740991", 9007199254740991},  // 2^53 - 1
      {"9007199254740992", std::nullopt},      // 2^53: a page's script cannot write it exactly
      {"18446744073709551615", std::nullopt},  // 2^64 - 1
      {"18446744073709551616", std::nullopt},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x1", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.digits);
    EXPECT_EQ(channel_number(c.digits), c.number);
    EXPECT_EQ(channel_argument("__CHANNEL__:" + std::string(c.digits)), c.number);
  }
  EXPECT_EQ(channel_argument("__channel__:1"), std::nullopt);
  EXPECT_EQ(channel_argument("1"), std::nullopt);
  EXPECT_EQ(channel_argument("x__CHANNEL__:1"), std::nullopt);
}

}  // namespace
