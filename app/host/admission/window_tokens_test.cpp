/*
 * Checks that tokens are well formed and distinct, that match takes nothing but an exact token,
 * that in_request finds one only in a complete head, and that a move empties its source. The
 * tokens are freshly drawn in each test, so the cases build their input from them at run time.
 */
#include "app/host/admission/window_tokens.h"

#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using tolvar::app::host::Bearer;
using tolvar::app::host::WindowLabel;
using tolvar::app::host::WindowTokens;

// Bearers of the browser tokens; the cases for a window's own token spell theirs out with
// own_window set.
constexpr Bearer kMain{.window = WindowLabel::Main, .own_window = false};
constexpr Bearer kHud{.window = WindowLabel::Hud, .own_window = false};

TEST(WindowTokens, EachWindowHasItsOwnFreshToken) {
  auto first = WindowTokens::generate();
  auto second = WindowTokens::generate();
  ASSERT_TRUE(first.has_value() && second.has_value());
  std::string main(first->token(WindowLabel::Main));
  std::string hud(first->token(WindowLabel::Hud));
  std::string own_main(first->own_window_token(WindowLabel::Main));
  std::string own_hud(first->own_window_token(WindowLabel::Hud));
  for (const std::string& token : {main, hud, own_main, own_hud})
    EXPECT_THAT(token, ::testing::MatchesRegex("[0-9a-f]{64}"));
  // A set drops duplicates, so four entries mean that no two of these tokens are equal.
  EXPECT_THAT((std::set{main, hud, own_main, own_hud}), ::testing::SizeIs(4));
  EXPECT_NE(main, second->token(WindowLabel::Main)) << "a new start draws new tokens";
}

TEST(WindowTokens, OnlyAWholeTokenNamesItsWindow) {
  auto tokens = WindowTokens::generate();
  ASSERT_TRUE(tokens.has_value());
  std::string main(tokens->token(WindowLabel::Main));
  std::string last_changed = main;
  // The new digit surely differs: a final 0 becomes 1 and anything else becomes 0, while the other
  // 63 digits still match.
  last_changed.back() = last_changed.back() == '0' ? '1' : '0';
  // A token drawn without any letters is its own upper-case form, so the expected bearer for that
  // case depends on whether the two are equal.
  std::string upper = main;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string_view name;
    std::string presented;
    std::optional<Bearer> bearer;
  };
  const Case cases[] = {
      {"the main token", main, kMain},
      {"the HUD token", std::string(tokens->token(WindowLabel::Hud)), kHud},
      {"the main window's own", std::string(tokens->own_window_token(WindowLabel::Main)),
       Bearer{.window = WindowLabel::Main, .own_window = true}},
      {"the HUD window's own", std::string(tokens->own_window_token(WindowLabel::Hud)),
       Bearer{.window = WindowLabel::Hud, .own_window = true}},
      {"empty", "", std::nullopt},
      {"the last digit changed", last_changed, std::nullopt},
      {"a prefix", main.substr(0, 63), std::nullopt},
      {"one digit more", main + "0", std::nullopt},
      {"in upper case", upper, main == upper ? std::optional(kMain) : std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokens->match(c.presented), c.bearer);
  }
}

// A request whose sender hung up is served only when the bytes it sent carry a window's token in the
// head's Authorization header.
TEST(WindowTokens, ARequestCarriesATokenOnlyInItsWholeHead) {
  auto tokens = WindowTokens::generate();
  ASSERT_TRUE(tokens.has_value());
  const std::string main(tokens->token(WindowLabel::Main));
  const std::string hud(tokens->token(WindowLabel::Hud));
  // Ends with a line break but without the blank line that closes a head, so the cases built on it
  // add their own headers and decide whether the head is whole.
  const std::string line = "POST /ipc/emergency_stop HTTP/1.1\r\nHost: 127.0.0.1:1\r\n";
  struct Case {
    std::string_view name;
    std::string received;
    std::optional<Bearer> bearer;
  };
  // In the unfinished head the header itself is correct and only the blank line is missing; in the
  // body case the same text comes after that line, where in_request no longer looks.
  const Case cases[] = {
      {"the main token", line + "Authorization: Bearer " + main + "\r\n\r\n{}", kMain},
      {"the HUD token, the field in lower case, blanks around",
       line + "authorization:  Bearer " + hud + " \r\nContent-Length: 2\r\n\r\n", kHud},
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
    EXPECT_EQ(tokens->in_request(c.received), c.bearer);
  }
}

TEST(WindowTokens, AMovedFromHolderKeepsNothing) {
  auto tokens = WindowTokens::generate();
  ASSERT_TRUE(tokens.has_value());
  // Copied out because token() returns a view into the holder, whose bytes the move below wipes.
  std::string main(tokens->token(WindowLabel::Main));
  // Moving from *tokens leaves the expected still holding a value, the moved-from WindowTokens, so
  // match can be called on it below.
  WindowTokens moved(std::move(*tokens));
  EXPECT_EQ(moved.match(main), kMain);
  EXPECT_EQ(tokens->match(main), std::nullopt);
}

}  // namespace
