#include "base/text/utf8.h"

#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/unistr.h>

#include <gtest/gtest.h>

namespace {

using tolvar::base::text::decode_utf8_lossy;
using tolvar::base::text::is_valid_utf8;
using tolvar::base::text::Utf8StreamDecoder;

constexpr std::string_view R = "\xEF\xBF\xBD";  // U+FFFD

// The expected text with each '#' standing for one U+FFFD.
std::string fffd(std::string_view pattern) {
  std::string s;
  for (char c : pattern) {
    if (c == '#')
      s += R;
    else
      s += c;
  }
  return s;
}

struct Case {
  std::string_view bytes;
  std::string expected;
  bool valid;
};

// Expected texts follow the maximal-subpart rule (the Unicode Standard's table 3-8 example among them).
const Case kCases[] = {
    {"", "", true},
    {"plain ascii", "plain ascii", true},
    {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", true},             // été
    {"\xE2\x82\xAC", "\xE2\x82\xAC", true},                       // €
    {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},               // U+1F600
    {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", true},               // U+10FFFF
    {"\xED\x9F\xBF", "\xED\x9F\xBF", true},                       // U+D7FF
    {"\xEE\x80\x80", "\xEE\x80\x80", true},                       // U+E000
    {std::string_view("a\0b", 3), std::string("a\0b", 3), true},  // NUL is text
    {"\x80", fffd("#"), false},                                   // lone continuation
    {"\x80\xBF\x80", fffd("###"), false},                         // one per byte
    {"\xC0\x80", fffd("##"), false},                              // overlong NUL
    {"\xC1\xBF", fffd("##"), false},                              // overlong
    {"\xE0\x80\x80", fffd("###"), false},                         // overlong 3-byte
    {"\xE0\x9F\xBF", fffd("###"), false},                         // overlong 3-byte
    {"\xF0\x80\x80\x80", fffd("####"), false},                    // overlong 4-byte
    {"\xF0\x8F\xBF\xBF", fffd("####"), false},                    // overlong 4-byte
    {"\xED\xA0\x80", fffd("###"), false},                         // surrogate D800
    {"\xED\xBF\xBF", fffd("###"), false},                         // surrogate DFFF
    {"\xF4\x90\x80\x80", fffd("####"), false},                    // above U+10FFFF
    {"\xF5\x80\x80\x80", fffd("####"), false},                    // F5 never leads
    {"\xFF\xFE", fffd("##"), false},
    {"\xC3", fffd("#"), false},      // truncated at end
    {"\xE2\x82", fffd("#"), false},  // one U+FFFD for both
    {"\xF0\x9F\x98", fffd("#"), false},
    {"\xE2\x82\x41", fffd("#A"), false},             // the breaker "A" is read again
    {"\xE2\x82\xC3\xA9", fffd("#\xC3\xA9"), false},  // the breaker starts "é"
    {"\xF0\x9F\xF0\x9F\x98\x80", fffd("#\xF0\x9F\x98\x80"), false},
    // The Unicode Standard's own example: a, F1 80 80, E1 80, C2, b, 80, c, 80, BF, d.
    {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", fffd("a###b#c##d"), false},
};

TEST(Utf8, DecodesWithOneReplacementPerMaximalSubpart) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.expected);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

// Feeds `bytes` cut at the given positions and returns the whole output.
std::string decode_in_pieces(std::string_view bytes, const std::vector<std::size_t>& cuts) {
  Utf8StreamDecoder decoder;
  std::string out;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    decoder.decode(bytes.substr(from, cut - from), out);
    from = cut;
  }
  decoder.decode(bytes.substr(from), out);
  decoder.finish(out);
  return out;
}

TEST(Utf8StreamDecoder, GivesTheWholeTextWhereverTheStreamIsCut) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut)
      EXPECT_EQ(decode_in_pieces(c.bytes, {cut}), c.expected);
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < c.bytes.size(); ++i)
      every_byte.push_back(i);
    EXPECT_EQ(decode_in_pieces(c.bytes, every_byte), c.expected);
  }
}

TEST(Utf8StreamDecoder, HoldsBackAnIncompleteCharacterUntilItsRestArrives) {
  Utf8StreamDecoder decoder;
  EXPECT_EQ(decoder.decode("ab\xE2"), "ab");
  EXPECT_TRUE(decoder.has_pending());
  EXPECT_EQ(decoder.decode(""), "");
  EXPECT_EQ(decoder.decode("\x82"), "");
  EXPECT_EQ(decoder.decode("\xAC!"), "\xE2\x82\xAC!");
  EXPECT_FALSE(decoder.has_pending());
  EXPECT_EQ(decoder.finish(), "");

  // A stream that ends inside a character ends with one U+FFFD, and the decoder starts anew.
  EXPECT_EQ(decoder.decode("x\xF0\x9F\x98"), "x");
  EXPECT_EQ(decoder.finish(), R);
  EXPECT_EQ(decoder.decode("\x80"), R);
}

// ICU's converter replaces ill-formed UTF-8 by the same rule; its UTF-8 result must equal ours.
std::string decode_with_icu(std::string_view bytes) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
      .toUTF8String(out);
  return out;
}

TEST(Utf8, AgreesWithIcuOnRandomBytes) {
  // Bytes from the classes that matter: ASCII, continuation bytes and every kind of lead byte.
  const unsigned char kPool[] = {'a',  '\n', 0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED,
                                 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  std::mt19937 rng(20260301);
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kPool - 1);
  std::uniform_int_distribution<std::size_t> length(0, 24);
  for (int round = 0; round < 5000; ++round) {
    std::string bytes;
    for (std::size_t n = length(rng); n > 0; --n)
      bytes += static_cast<char>(kPool[pick(rng)]);
    SCOPED_TRACE(::testing::PrintToString(bytes));
    const std::string expected = decode_with_icu(bytes);
    ASSERT_EQ(decode_utf8_lossy(bytes), expected);
    ASSERT_EQ(is_valid_utf8(bytes), expected == bytes);
    const std::size_t cut = bytes.empty() ? 0 : rng() % (bytes.size() + 1);
    ASSERT_EQ(decode_in_pieces(bytes, {cut}), expected);
  }
}

TEST(Utf8, SingleScalarIsOneWholeCharacterOnly) {
  struct Case {
    std::string_view bytes;
    std::optional<char32_t> expected;
  };
  const Case cases[] = {
      {"a", U'a'},
      {"+", U'+'},
      {std::string_view("\0", 1), U'\0'},
      {"\xC3\xA9", U'\u00E9'},
      {"\xE2\x8F\x8E", U'\u23CE'},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF'},
      {"", std::nullopt},
      {"ab", std::nullopt},
      {"\xC3\xA9x", std::nullopt},
      {"\xC3", std::nullopt},          // cut short
      {"\xED\xA0\x80", std::nullopt},  // a surrogate
      {"\xC0\xAF", std::nullopt},      // an overlong "/"
      {"\x80", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(tolvar::base::text::single_scalar(c.bytes), c.expected);
  }
}

}  // namespace
