/*
 * Checks which lines a pattern matches, mostly by running it two ways, with the whole-text search
 * allowed and with every line tried alone. compiled() builds the matcher and hits() turns its
 * callbacks into a list that can be compared. Fixed cases cover line endings, empty lines and
 * stopping early, and two pattern lists pin down what the whole-text search accepts. The random
 * test then takes the line-by-line result as the reference for the faster path.
 */
#include "tools/fs/line_search.h"

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using tolvar::base::regex::RegexOptions;
using tolvar::tools::fs::LineMatcher;
using tolvar::tools::fs::WholeTextSearch;

using Hits = std::vector<std::pair<std::uint64_t, std::string>>;

Hits hits(const LineMatcher& matcher, std::string_view text, std::size_t limit = 1000) {
  Hits found;
  // Each line is copied, because the view may point into a buffer that for_each_match frees on
  // return.
  matcher.for_each_match(text, [&](std::uint64_t number, std::string_view line) {
    found.emplace_back(number, std::string(line));
    // Checked after the line is stored, so a limit of 2 keeps two hits and then stops.
    return found.size() < limit;
  });
  return found;
}

LineMatcher compiled(std::string_view pattern, WholeTextSearch whole = WholeTextSearch::Allowed) {
  auto matcher = LineMatcher::compile(pattern, RegexOptions{}, whole);
  EXPECT_TRUE(matcher.has_value()) << pattern;
  return std::move(*matcher);
}

TEST(LineMatcher, TriesEachLineAlone) {
  const std::string text = "alpha\r\nbeta\n\ngamma\rdelta\nend";
  struct Case {
    const char* pattern;
    Hits expected;
  };
  // With "a\\s+b" the whole-text search does match from the end of "alpha" into "beta"; trying
  // "alpha" alone then rejects it.
  const Case cases[] = {
      {"a$", {{1, "alpha"}, {2, "beta"}, {4, "gamma\rdelta"}}},
      {"^$", {{3, ""}}},
      {"^d", {}},
      {"a\\rd", {{4, "gamma\rdelta"}}},
      {"\\Aend\\z", {{5, "end"}}},
      {"(?<!\\w)beta", {{2, "beta"}}},
      {"a\\s+b", {}},  // no match across lines
      {"", {{1, "alpha"}, {2, "beta"}, {3, ""}, {4, "gamma\rdelta"}, {5, "end"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    for (WholeTextSearch whole : {WholeTextSearch::Allowed, WholeTextSearch::Never})
      EXPECT_EQ(hits(compiled(c.pattern, whole), text), c.expected);
  }
  // No line after a final line feed; an empty text has no lines.
  EXPECT_EQ(hits(compiled(""), "a\n"), (Hits{{1, "a"}}));
  EXPECT_EQ(hits(compiled(""), ""), Hits{});
  EXPECT_EQ(hits(compiled("$"), "a\n\n"), (Hits{{1, "a"}, {2, ""}}));
}

TEST(LineMatcher, StopsWhenAsked) {
  EXPECT_EQ(hits(compiled("x"), "x1\nx2\nx3\n", 2), (Hits{{1, "x1"}, {2, "x2"}}));
}

TEST(WholeTextSearch, RefusesConstructsThatLookBeyondTheLine) {
  // Look-ahead text inside a class, a \Q...\E quote or a comment is literal, and "{x}" is no
  // quantifier, so the "+" after it is not possessive.
  for (const char* pattern : {"abc", "(?i)foo|bar", "\\bword\\b", "^x$", "[(?=]", "[]a(?=]", "a{2,3}?",
                              "(?:a|b)+c", "(?<name>x)\\k<name>", "(?P<n>x)(?P=n)", "(?-i:X)", "\\Q(?=\\E",
                              "[[:alpha:]]+", "(?#(?=comment))y", "\\p{L}+", "a{x}+"})
    EXPECT_TRUE(tolvar::tools::fs::whole_text_search_is_exact(pattern)) << pattern;
  for (const char* pattern :
       {"a(?=b)",  "(?!x)", "(?<=a)b", "(?<!a)b", "(?>a+)",   "a++",       "a*+b",    "a?+",   "a{2}+",
        "\\Aa",    "a\\z",  "a\\Z",    "\\Ga",    "(*SKIP)a", "(?(1)a|b)", "(a)(?1)", "(?R)",  "(?m)^a",
        "(?-m)a$", "(?^)a", "(?x) a",  "\\g<1>",  "(?P>n)",   "[a",        "a\\",     "a{,3}+"})
    EXPECT_FALSE(tolvar::tools::fs::whole_text_search_is_exact(pattern)) << pattern;
}

// The whole-text search may only skip lines that cannot match: on random texts it finds exactly the
// lines that trying every line finds.
TEST(LineMatcher, WholeTextSearchFindsTheSameLinesAsTryingEachLine) {
  // Each pattern must be one the whole-text search accepts, or the ASSERT_TRUE below fails.
  const char* const patterns[] = {
      "ab",       "a.b",  "^a",     "b$",       "^$",           "\\s",     "\\s+$",   "[^a]b",    "a[^x]*b",
      "\\bab\\b", "\\Bb", "(?i)AB", "a|^b|c$",  "(a|b)\\1",     "\\d+",    "\\w{2}",  "(?s)a.*b", "\\Ra",
      "\\h",      "\\v",  "a?",     "x*",       "[[:space:]]b", "(?:ab)+", "\\N{2}b", "\\X\\X",   "é",
      "\\p{Lu}",  "a\\r", "\\r$",   "(?<n>b)c", "c(?#x)a",      "[^\\n]+", "\\n",     "a\\s*$",
  };
  // "\n" is listed twice to make line breaks more frequent.
  const char alphabet[] = {'a', 'b', 'c', 'A', 'B', ' ', '\t', '\n', '\n', '\r', '1', 'x', '_'};
  // The fixed seed makes a failing text come up again on the next run.
  std::mt19937 random(20240611);
  for (const char* pattern : patterns) {
    SCOPED_TRACE(pattern);
    const LineMatcher fast = compiled(pattern);
    const LineMatcher plain = compiled(pattern, WholeTextSearch::Never);
    ASSERT_TRUE(fast.searches_whole_text());
    for (int round = 0; round < 300; ++round) {
      std::string text;
      const int length = static_cast<int>(random() % 60);
      for (int i = 0; i < length; ++i) {
        // Both bytes of "é" go in together, so the text stays valid UTF-8.
        if (random() % 17 == 0)
          text += "\xC3\xA9";
        else
          text.push_back(alphabet[random() % sizeof(alphabet)]);
      }
      SCOPED_TRACE(::testing::PrintToString(text));
      ASSERT_EQ(hits(fast, text), hits(plain, text));
    }
  }
}

}  // namespace
