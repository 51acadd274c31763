/*
 * Checks boundary search, byte-limited prefixes and character counts against one string that mixes
 * all four UTF-8 lengths, then against malformed bytes. The tables pair each input with results
 * for both directions, so a mistake on one side shows up beside the other.
 */
#include "base/text/char_boundary.h"

#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

namespace text = tolvar::base::text;

// "aé€😀": characters of 1, 2, 3 and 4 bytes starting at 0, 1, 3 and 6; 10 bytes in all.
constexpr std::string_view kMixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";

TEST(CharBoundary, MovesToTheNearestBoundaryOnEachSide) {
  struct Case {
    std::size_t index;
    bool boundary;
    std::size_t floor;
    std::size_t ceil;
  };
  // Index 4 lies inside the character at 3 to 5, so floor gives 3 and ceil gives 6. Indexes past
  // 10 are not boundaries, yet both searches clamp them to 10.
  const Case cases[] = {
      {0, true, 0, 0},   {1, true, 1, 1},    {2, false, 1, 3},    {3, true, 3, 3},
      {4, false, 3, 6},  {5, false, 3, 6},   {6, true, 6, 6},     {7, false, 6, 10},
      {9, false, 6, 10}, {10, true, 10, 10}, {11, false, 10, 10}, {1000, false, 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(text::is_char_boundary(kMixed, c.index), c.boundary);
    EXPECT_EQ(text::floor_char_boundary(kMixed, c.index), c.floor);
    EXPECT_EQ(text::ceil_char_boundary(kMixed, c.index), c.ceil);
  }
}

TEST(CharBoundary, PrefixWithinBytesNeverSplitsACharacter) {
  EXPECT_EQ(text::prefix_within_bytes(kMixed, 0), "");
  EXPECT_EQ(text::prefix_within_bytes(kMixed, 2), "a");
  // Byte 5 is the last byte of "€", so the cut moves back to 3, where that character starts.
  EXPECT_EQ(text::prefix_within_bytes(kMixed, 5), "a\xC3\xA9");
  EXPECT_EQ(text::prefix_within_bytes(kMixed, 9), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(text::prefix_within_bytes(kMixed, 10), kMixed);
  EXPECT_EQ(text::prefix_within_bytes(kMixed, 500), kMixed);

  // A 500-byte cut of "x" followed by two-byte characters lands on 499 when 500 would split one.
  std::string long_text = "x";
  // After the leading "x" every pair starts at an odd offset, so 500 falls on a continuation byte.
  // Without the "x", as in the last check, pairs start at even offsets and 500 is kept.
  for (int i = 0; i < 300; ++i)
    long_text += "\xC3\xA9";
  EXPECT_EQ(text::prefix_within_bytes(long_text, 500).size(), 499u);
  EXPECT_EQ(text::prefix_within_bytes(long_text.substr(1), 500).size(), 500u);
}

TEST(CharBoundary, CountsAndCutsByScalarValues) {
  EXPECT_EQ(text::count_scalars(""), 0u);
  EXPECT_EQ(text::count_scalars(kMixed), 4u);
  struct Case {
    std::size_t count;
    std::string_view first;
    std::string_view last;
  };
  // Count 5 exceeds the four characters, and both functions then return the whole text.
  const Case cases[] = {
      {0, "", ""},
      {1, "a", "\xF0\x9F\x98\x80"},
      {2, "a\xC3\xA9", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {3, "a\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {4, kMixed, kMixed},
      {5, kMixed, kMixed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(text::first_scalars(kMixed, c.count), c.first);
    EXPECT_EQ(text::last_scalars(kMixed, c.count), c.last);
  }
  EXPECT_EQ(text::first_scalars("", 3), "");
  EXPECT_EQ(text::last_scalars("", 3), "");
}

TEST(CharBoundary, StaysInsideTheTextOnBytesThatAreNotUtf8) {
  // Stray continuation bytes must not make a cut run past either end.
  constexpr std::string_view kBroken =
      "\x80\x80"
      "a\x80";
  // Byte 0 is a continuation byte too; the search stops there because the index reached 0, not
  // because a character starts there.
  EXPECT_EQ(text::floor_char_boundary(kBroken, 1), 0u);
  EXPECT_EQ(text::ceil_char_boundary(kBroken, 3), 4u);
  // Only "a" is counted; the two stray bytes before it belong to no character.
  EXPECT_EQ(text::count_scalars(kBroken), 1u);
  EXPECT_EQ(text::first_scalars(kBroken, 0), "");
  EXPECT_EQ(text::last_scalars(kBroken, 1), "a\x80");
}

}  // namespace
