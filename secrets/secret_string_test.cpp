/*
 * Checks SecretString's copies and moves, its storage of arbitrary bytes, its comparison and the
 * wiping take. Each test builds its own strings and depends on no other.
 */
#include "secrets/secret_string.h"

#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace secrets = tolvar::secrets;
using secrets::SecretString;

namespace {

TEST(SecretString, CopiesAreIndependentAndMovesLeaveNothingBehind) {
  SecretString original("sk-secret");
  SecretString copy = original;
  EXPECT_EQ(copy.view(), "sk-secret");
  // Different addresses show that the copy has its own buffer, so releasing one string cannot
  // touch the other.
  EXPECT_NE(copy.c_str(), original.c_str());

  SecretString moved = std::move(original);
  EXPECT_EQ(moved.view(), "sk-secret");
  EXPECT_TRUE(original.empty());  // NOLINT: the moved-from state is specified
  EXPECT_STREQ(original.c_str(), "");

  // Assigns over a string that already holds text: first by move from a temporary, then by copy,
  // after which the source must keep its text.
  copy = SecretString("other");
  EXPECT_EQ(copy.view(), "other");
  copy = moved;
  EXPECT_EQ(copy.view(), "sk-secret");
  EXPECT_EQ(moved.view(), "sk-secret");
}

TEST(SecretString, HoldsAnyBytesAndEndsThemWithANul) {
  // The explicit length matters: without it the std::string would stop at the embedded NUL and
  // hold only "a".
  const std::string bytes("a\0b\xff", 4);
  SecretString s(bytes);
  EXPECT_EQ(s.size(), 4u);
  EXPECT_EQ(s.view(), bytes);
  EXPECT_EQ(s.c_str()[4], '\0');

  SecretString zeroed = SecretString::zeroed(3);
  EXPECT_EQ(zeroed.view(), std::string(3, '\0'));
  std::memcpy(zeroed.data(), "xyz", 3);
  EXPECT_STREQ(zeroed.c_str(), "xyz");
}

TEST(SecretString, ComparesWholeContents) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // "kez" differs in its last byte alone, "keys" only in length.
  const Case cases[] = {
      {"", "", true}, {"key", "key", true}, {"key", "kez", false}, {"key", "keys", false}, {"", "k", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(SecretString(c.a) == SecretString(c.b), c.equal);
  }
}

TEST(SecretString, TakesAPlainStringAndWipesIt) {
  std::string typed = "a passphrase typed by the user";
  SecretString taken = SecretString::take(typed);
  EXPECT_EQ(taken.view(), "a passphrase typed by the user");
  EXPECT_TRUE(typed.empty());
}

}  // namespace
