/*
 * Checks WindowTokens with freshly generated tokens: their form and difference, which presented
 * strings name a window, where in a raw request a token counts, and what a move leaves behind. As
 * the tokens are random, expectations are built from what token() returns. The table tests run
 * their rows under SCOPED_TRACE, so a failure names its row.
 */
#include "app/host/window_tokens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using tolvar::app::host::WindowLabel;
using tolvar::app::host::WindowTokens;

TEST(WindowTokens, EachWindowHasItsOwnFreshToken) {
  auto first = WindowTokens::generate();
  auto second = WindowTokens::generate();
  ASSERT_TRUE(first.has_value() && second.has_value());
  std::string main(first->token(WindowLabel::Main));
  std::string hud(first->token(WindowLabel::Hud));
  // MatchesRegex has to match the whole string, so this pins the length at 64 as well.
  EXPECT_THAT(main, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_THAT(hud, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(main, hud);
  EXPECT_NE(main, second->token(WindowLabel::Main)) << "a new start draws new tokens";
}

TEST(WindowTokens, OnlyAWholeTokenNamesItsWindow) {
  auto tokens = WindowTokens::generate();
  ASSERT_TRUE(tokens.has_value());
  std::string main(tokens->token(WindowLabel::Main));
  std::string last_changed = main;
  // Puts in a digit sure to differ: '0' becomes '1', and whatever else stood there becomes '0'.
  last_changed.back() = last_changed.back() == '0' ? '1' : '0';
  // A token drawn without letters is its own upper case; the table then expects a match instead of
  // nullopt.
  std::string upper = main;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string_view name;
    std::string presented;
    std::optional<WindowLabel> window;
  };
  const Case cases[] = {
      {"the main token", main, WindowLabel::Main},
      {"the HUD token", std::string(tokens->token(WindowLabel::Hud)), WindowLabel::Hud},
      {"empty", "", std::nullopt},
      {"the last digit changed", last_changed, std::nullopt},
      {"a prefix", main.substr(0, 63), std::nullopt},
      {"one digit more", main + "0", std::nullopt},
      {"in upper case", upper, main == upper ? std::optional(WindowLabel::Main) : std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokens->match(c.presented), c.window);
  }
}

// A request whose sender hung up is served only when the bytes it sent carry a window's token in the
// head's Authorization header.
TEST(WindowTokens, ARequestCarriesATokenOnlyInItsWholeHead) {
  auto tokens = WindowTokens::generate();
  ASSERT_TRUE(tokens.has_value());
  const std::string main(tokens->token(WindowLabel::Main));
  const std::string hud(tokens->token(WindowLabel::Hud));
  // Stops after the Host field without the blank line, so each row that appends to it decides
  // where, and whether, the head ends.
  const std::string line = "POST /ipc/emergency_stop HTTP/1.1\r\nHost: 127.0.0.1:1\r\n";
  struct Case {
    std::string_view name;
    std::string received;
    std::optional<WindowLabel> window;
  };
  // Apart from the row of 64 zeros and the empty one, the refused rows carry the real main token:
  // its place, the scheme or the missing end of the head must refuse them, not its value.
  const Case cases[] = {
      {"the main token", line + "Authorization: Bearer " + main + "\r\n\r\n{}", WindowLabel::Main},
      {"the HUD token, the field in lower case, blanks around",
       line + "authorization:  Bearer " + hud + " \r\nContent-Length: 2\r\n\r\n", WindowLabel::Hud},
      {"the head not whole", line + "Authorization: Bearer " + main + "\r\n", std::nullopt},
      {"another token", line + "Authorization: Bearer " + std::string(64, '0') + "\r\n\r\n", std::nullopt},
      {"another scheme", line + "Authorization: Basic " + main + "\r\n\r\n", std::nullopt},
      {"in another field", line + "X-Authorization: Bearer " + main + "\r\n\r\n", std::nullopt},
      {"in the body", line + "Content-Length: 71\r\n\r\nAuthorization: Bearer " + main, std::nullopt},
      {"in the request line", "POST /Authorization:Bearer " + main + " HTTP/1.1\r\n\r\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokens->in_request(c.received), c.window);
  }
}

TEST(WindowTokens, AMovedFromHolderKeepsNothing) {
  auto tokens = WindowTokens::generate();
  ASSERT_TRUE(tokens.has_value());
  // Copied out before the move, which zeroes the array that the view from token() points into.
  std::string main(tokens->token(WindowLabel::Main));
  WindowTokens moved(std::move(*tokens));
  EXPECT_EQ(moved.match(main), WindowLabel::Main);
  // The optional still has a value after the move; the holder inside it is zeroed, so the old
  // token no longer matches.
  EXPECT_EQ(tokens->match(main), std::nullopt);
}

}  // namespace
