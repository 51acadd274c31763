/*
 * Checks the white-space functions against a hand-written code point list, which serves as the
 * reference for the single-character test and for the random texts. The list is itself compared
 * with ICU's property data over the whole code space. Fixed cases then pin down trimming and
 * splitting at the edges, and the random test builds texts from tokens whose white-space status is
 * known, so the expected results come from the tokens and not from decoding the text again.
 */
#include "base/text/white_space.h"

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unicode/uchar.h>

#include <gtest/gtest.h>

#include "base/text/utf8.h"

namespace {

namespace text = tolvar::base::text;

// The White_Space code points as the Unicode character database lists them (PropList.txt).
bool in_white_space_list(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

TEST(WhiteSpace, IsExactlyTheWhiteSpaceProperty) {
  // Surrogate values are included; they are plain numbers here and must come out as not white
  // space.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool listed = in_white_space_list(c);
    ASSERT_EQ(text::is_white_space(c), listed) << std::hex << static_cast<unsigned>(c);
    // Ties the list to the ICU data in use, so a difference between the two shows up apart from an
    // error in is_white_space.
    ASSERT_EQ(u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0, listed)
        << std::hex << static_cast<unsigned>(c);
  }
  // The first value past the Unicode range.
  EXPECT_FALSE(text::is_white_space(0x110000));
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAtTheEnds) {
  struct Case {
    std::string_view input;
    std::string_view both;
    std::string_view start;
    std::string_view end;
  };
  // Each row gives the input, then the result of trimming both ends, the start only and the end
  // only. In the row with the stray byte, \x85 stays although U+0085 is white space, because that
  // character is C2 85 in UTF-8.
  const Case cases[] = {
      {"", "", "", ""},
      {" \t\r\n", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\xC2\xA0path\xC2\xA0", "path", "path\xC2\xA0", "\xC2\xA0path"},      // no-break space
      {"\xE3\x80\x80x\xE2\x80\xA8", "x", "x\xE2\x80\xA8", "\xE3\x80\x80x"},  // U+3000, U+2028
      {"\xC2\x85x\x0B\x0C", "x", "x\x0B\x0C", "\xC2\x85x"},                  // NEL, VT, FF
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF",
       "\xE2\x80\x8Bx\xEF\xBB\xBF",  // U+200B, U+FEFF
       "\xE2\x80\x8Bx\xEF\xBB\xBF"},
      {"\xE1\xA0\x8E", "\xE1\xA0\x8E", "\xE1\xA0\x8E", "\xE1\xA0\x8E"},  // U+180E is not
      {"\x1C\x1F", "\x1C\x1F", "\x1C\x1F", "\x1C\x1F"},                  // nor are FS..US
      {" \x85 ", "\x85", "\x85 ", " \x85"},                              // a stray byte stays
      {" \xC2", "\xC2", "\xC2", " \xC2"},                                // so does a cut lead
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(text::trim_white_space(c.input), c.both);
    EXPECT_EQ(text::trim_white_space_start(c.input), c.start);
    EXPECT_EQ(text::trim_white_space_end(c.input), c.end);
  }
}

TEST(WhiteSpace, SplitsAtRunsOfWhiteSpace) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(text::split_at_white_space(""), Pieces{});
  EXPECT_EQ(text::split_at_white_space(" \t "), Pieces{});
  EXPECT_EQ(text::split_at_white_space("ctrl+c"), Pieces{"ctrl+c"});
  // Covers white space at both ends, a run of several characters and a three-byte separator.
  EXPECT_EQ(text::split_at_white_space("  ctrl+a \t\n ctrl+c\xE3\x80\x80tab "),
            (Pieces{"ctrl+a", "ctrl+c", "tab"}));
  // The separator C2 A0 stands between two-byte letters, so the search has to step through the
  // continuation byte A9 without taking it for a boundary.
  EXPECT_EQ(text::split_at_white_space("\xC3\xA9\xC2\xA0\xC3\xA8"), (Pieces{"\xC3\xA9", "\xC3\xA8"}));
}

TEST(WhiteSpace, TrimAndSplitAgreeWithTheWhiteSpaceListOnRandomTexts) {
  // Tokens: white space, look-alikes that are not white space, letters, and ill-formed bytes that can
  // never join a neighbour into a well-formed character.
  const char32_t kCodePoints[] = {0x20,   0x09,   0x0A,   0x0D,   0x85,   0xA0,   0x1680,
                                  0x2003, 0x200A, 0x2028, 0x202F, 0x3000, 0x200B, 0xFEFF,
                                  0x180E, 0x1C,   0x1F,   0x61,   0xE9,   0x20AC, 0x1F600};
  // 85 and A0 are white space as code point numbers, so these entries catch code that tests bytes
  // instead of decoded characters.
  const std::string_view kIllFormed[] = {"\xFF", "\x85", "\xC0\xA0", "\xED\xA0\x80"};
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    struct Token {
      std::string bytes;
      bool white;
    };
    std::vector<Token> tokens;
    // Zero to nine tokens, so the empty text occurs too.
    for (std::size_t n = rng() % 10; n > 0; --n) {
      if (rng() % 8 == 0) {
        tokens.push_back({std::string(kIllFormed[rng() % std::size(kIllFormed)]), false});
      } else {
        const char32_t c = kCodePoints[rng() % std::size(kCodePoints)];
        std::string encoded;
        text::append_utf8(encoded, c);
        tokens.push_back({std::move(encoded), in_white_space_list(c)});
      }
    }
    std::string input;
    for (const Token& t : tokens)
      input += t.bytes;
    SCOPED_TRACE(::testing::PrintToString(input));

    auto first = std::find_if(tokens.begin(), tokens.end(), [](const Token& t) { return !t.white; });
    // base() turns the reverse iterator into the position just after the last token that is not
    // white. When every token is white, first is the end and last is the beginning, so the loop
    // below adds nothing.
    auto last = std::find_if(tokens.rbegin(), tokens.rend(), [](const Token& t) { return !t.white; }).base();
    std::string trimmed;
    for (auto it = first; it < last; ++it)
      trimmed += it->bytes;
    ASSERT_EQ(text::trim_white_space(input), trimmed);

    // Neighbouring tokens that are not white join into one piece, and a white token closes it. For
    // the tokens a, U+1F600, space, space, b this expects two pieces, the second space adding
    // none.
    std::vector<std::string> expected_pieces;
    std::string piece;
    for (const Token& t : tokens) {
      if (!t.white) {
        piece += t.bytes;
        continue;
      }
      if (!piece.empty()) expected_pieces.push_back(piece);
      piece.clear();
    }
    // The last piece has no white token after it to close it.
    if (!piece.empty()) expected_pieces.push_back(piece);
    const std::vector<std::string_view> pieces = text::split_at_white_space(input);
    // The views are copied into strings so that both sides have the same type for the comparison.
    ASSERT_EQ(std::vector<std::string>(pieces.begin(), pieces.end()), expected_pieces);
  }
}

}  // namespace
