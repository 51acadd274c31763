#include "base/text/case.h"

#include <random>
#include <string>
#include <string_view>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <gtest/gtest.h>

namespace {

namespace text = tolvar::base::text;

TEST(ToLowerUnicode, UsesTheFullLanguageIndependentMappings) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", ""},
      {"Context Length EXCEEDED", "context length exceeded"},
      {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE"},                  // ÀÉÎ
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: final ς
      {"\xCE\xA3", "\xCF\x83"},                                                  // Σ alone: σ
      {"\xCE\x9F\xCE\xA3 \xCE\x9F", "\xCE\xBF\xCF\x82 \xCE\xBF"},                // ends a word
      {"\xC4\xB0", "i\xCC\x87"},                                                 // İ: i + U+0307
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                              // ẞ: ß
      {"\xE2\x84\xAA", "k"},                                                     // Kelvin sign
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                                  // Deseret, 4 bytes
      {"Database.kdbx - KeePass \xE2\x80\x94 \xD0\x9F\xD0\xB0\xD1\x80",
       "database.kdbx - keepass \xE2\x80\x94 "
       "\xD0\xBF\xD0\xB0\xD1\x80"},
      {"A\xFF\x42\xC3", "a\xFF\x62\xC3"},  // ill-formed bytes stay: "A", FF, "B", a cut-off C3
      {"\xC3\x89\x80Z", "\xC3\xA9\x80z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(text::to_lower_unicode(c.input), c.expected);
  }
}

TEST(ToLowerUnicode, IgnoresTheProcessDefaultLocale) {
  const icu::Locale saved = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  // Turkish rules would give a dotless ı for I and a plain i for İ.
  const std::string lowered = text::to_lower_unicode("I\xC4\xB0");
  icu::Locale::setDefault(saved, status);
  EXPECT_EQ(lowered, "ii\xCC\x87");
}

// ICU's UTF-16 lower-casing with the root locale, a separate path from the UTF-8 one in use.
std::string lower_with_icu_utf16(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

TEST(ToLowerUnicode, AgreesWithIcuUtf16OnRandomTexts) {
  // Ranges with case pairs, expansions, final-sigma contexts and case-ignorable marks.
  const std::pair<char32_t, char32_t> kRanges[] = {{0x20, 0x7E},       {0xC0, 0x24F},     {0x370, 0x3FF},
                                                   {0x400, 0x52F},     {0x300, 0x36F},    {0x1E00, 0x1FFF},
                                                   {0x2160, 0x2188},   {0x24B6, 0x24E9},  {0xFF21, 0xFF5A},
                                                   {0x10400, 0x1044F}, {0x1E900, 0x1E943}};
  std::mt19937 rng(99);
  for (int round = 0; round < 3000; ++round) {
    icu::UnicodeString u;
    for (std::size_t n = rng() % 12; n > 0; --n) {
      const auto& [low, high] = kRanges[rng() % std::size(kRanges)];
      u.append(static_cast<UChar32>(low + rng() % (high - low + 1)));
    }
    std::string s;
    u.toUTF8String(s);
    SCOPED_TRACE(::testing::PrintToString(s));
    ASSERT_EQ(text::to_lower_unicode(s), lower_with_icu_utf16(s));
  }
}

TEST(ToUpperUnicode, UsesTheFullLanguageIndependentMappings) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", ""},
      {"ctrl+shift+t", "CTRL+SHIFT+T"},
      {"\xC3\x9F", "SS"},                        // ß
      {"\xEF\xAC\x81", "FI"},                    // the ligature ﬁ
      {"\xC3\xA9\xC3\xBF", "\xC3\x89\xC5\xB8"},  // éÿ: ÿ leaves Latin-1
      {"i", "I"},                                // no Turkish dotted capital
      {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},  // Deseret, 4 bytes
      {"1+\xE2\x86\x91", "1+\xE2\x86\x91"},      // no case: ↑ stays
      {"a\xFF\x62\xC3", "A\xFF\x42\xC3"},        // ill-formed bytes stay
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(text::to_upper_unicode(c.input), c.expected);
  }
}

TEST(AsciiCase, ChangesOnlyAsciiLetters) {
  EXPECT_EQ(text::to_lower_ascii("X11 Wayland-\xC3\x89"), "x11 wayland-\xC3\x89");
  EXPECT_EQ(text::to_lower_ascii('Q'), 'q');
  EXPECT_EQ(text::to_lower_ascii('@'), '@');
  EXPECT_EQ(text::to_lower_ascii('['), '[');

  EXPECT_TRUE(text::equals_ignore_ascii_case("LocalHost", "localhost"));
  EXPECT_TRUE(text::equals_ignore_ascii_case("", ""));
  EXPECT_FALSE(text::equals_ignore_ascii_case("localhost", "localhost."));
  EXPECT_FALSE(text::equals_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));  // É and é differ outside ASCII
  EXPECT_FALSE(text::equals_ignore_ascii_case("@", "`"));                // 0x40 and 0x60 are not letters
}

}  // namespace
