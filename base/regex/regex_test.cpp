#include "base/regex/regex.h"

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace tolvar::base::regex {
// Readable failure messages for spans.
void PrintTo(const MatchSpan& span, std::ostream* os) {
  *os << "[" << span.begin << ", " << span.end << ")";
}
void PrintTo(const RegexError& error, std::ostream* os) {
  *os << "kind " << static_cast<int>(error.kind) << ": " << ::testing::PrintToString(error.message);
}
}  // namespace tolvar::base::regex

namespace {

using tolvar::base::regex::MatchSpan;
using tolvar::base::regex::Regex;
using tolvar::base::regex::RegexError;
using tolvar::base::regex::RegexOptions;
using tolvar::testing::HasError;
using tolvar::testing::IsOk;
using tolvar::testing::IsOkAndHolds;

Regex compiled(std::string_view pattern, const RegexOptions& options = {}) {
  auto regex = Regex::compile(pattern, options);
  EXPECT_TRUE(regex.has_value()) << pattern << ": " << regex.error().message;
  return std::move(regex).value();
}

// The dialect every caller relies on: Unicode classes and case folding, "^"/"$" only at the ends of
// the whole text, "." stopping at a line feed.
TEST(RegexDialect, UnicodeAwareWithoutMultiLineMode) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    bool matches;
  };
  const Case cases[] = {
      // "$" is the very end, not the place before a final line feed.
      {"a$", "a", true},
      {"a$", "a\n", false},
      {"^b", "a\nb", false},
      {"(?m)^b$", "a\nb\nc", true},
      {"a.b", "a\nb", false},
      {"a.b", "a\rb", true},
      {"(?s)a.b", "a\nb", true},
      // \s is Unicode white space: no-break space and ideographic space, not a zero-width space.
      {"a\\sb", "a\u00A0b", true},
      {"a\\sb", "a\u3000b", true},
      {"a\\sb", "a\u200Bb", false},
      // \w and \b in the Unicode sense: é is a word character, so "foo" in "éfoo" starts no word.
      {"^\\w+$", "h\u00E9llo", true},
      {"\\bfoo\\b", "\u00E9foo", false},
      {"\\bfoo\\b", "\u00BBfoo", true},  // » is punctuation
      {"^\\d$", "\u0663", true},         // Arabic-Indic digit three
      // (?i) folds case simply and fully Unicode: Kelvin sign and k, final sigma, no ß to "ss".
      {"(?i)k", "\u212A", true},
      {"(?i)\u03C2", "\u03A3", true},
      {"(?i)[a-z]", "\u017F", true},  // long s folds to s
      {"(?i)stra\u00DFe", "STRASSE", false},
      {"K", "k", false},
      // Lazy and counted repetition, alternation in groups.
      {"^[0-7]{3,4}$", "0755", true},
      {"^[0-7]{3,4}$", "07555", false},
      {"(curl|wget)\\b", "wgetx", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.pattern)) + " on " +
                 ::testing::PrintToString(std::string(c.text)));
    EXPECT_THAT(compiled(c.pattern).is_match(c.text), IsOkAndHolds(c.matches));
  }
}

TEST(RegexFind, GivesTheLeftmostMatchFromTheStartOffset) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    std::size_t start;
    std::optional<MatchSpan> expected;
  };
  const Case cases[] = {
      {"a.*?b", "xaXbYb", 0, MatchSpan{1, 4}},
      {"a.*b", "xaXbYb", 0, MatchSpan{1, 6}},
      // The text before the offset still decides the word boundary: "cat" at 3 follows "n".
      {"\\bcat", "concat cat", 3, MatchSpan{7, 10}},
      {"", "", 0, MatchSpan{0, 0}},
      {"x*", "abc", 3, MatchSpan{3, 3}},
      {"z", "abc", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + std::string(c.text));
    EXPECT_THAT(compiled(c.pattern).find(c.text, c.start), IsOkAndHolds(c.expected));
  }
}

// Ill-formed bytes can be searched: they match nothing, so no match crosses them.
TEST(RegexFind, IllFormedBytesMatchNothing) {
  const std::string text = std::string("ab\xFF") + "cd\xC3";  // a stray byte, then a cut-off "é"
  EXPECT_THAT(compiled("b.c").is_match(text), IsOkAndHolds(false));
  EXPECT_THAT(compiled("[^x]c").is_match(text), IsOkAndHolds(false));
  EXPECT_THAT(compiled("cd").find(text), IsOkAndHolds(std::optional(MatchSpan{3, 5})));
  EXPECT_THAT(compiled("d$").is_match(text), IsOkAndHolds(false));
}

// The answers of Python's re.sub for the same pattern, text and replacement.
TEST(RegexReplaceAll, ReplacesEveryMatchLiterally) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* replacement;
    const char* result;
  };
  const Case cases[] = {
      {"\n[ \t\r\n]*\n", "a\n\n\nb\n \t\nc\nd", "\n\n", "a\n\nb\n\nc\nd"},
      {"a", "banana", "$1\\0", "b$1\\0n$1\\0n$1\\0"},
      {"x*", "abxd", "-", "-a-b--d-"},
      {"x*", "", "-", "-"},
      {"", "é", "-", "-é-"},
      {"q", "no match", "-", "no match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto regex = Regex::compile(c.pattern);
    ASSERT_THAT(regex, IsOk());
    EXPECT_THAT(tolvar::base::regex::replace_all(*regex, c.text, c.replacement),
                IsOkAndHolds(std::string(c.result)));
  }
}

TEST(RegexCompile, ReportsSyntaxErrorsWithTheOffset) {
  struct Case {
    std::string_view pattern;
    std::string_view message;
  };
  const Case cases[] = {
      {"(ab", "missing closing parenthesis at offset 3"},
      {"a{2,1}", "numbers out of order in {} quantifier at offset 5"},
      {"[z-a]", "range out of order in character class at offset 3"},
      {"a\\C", "using \\C is disabled by the application at offset 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_THAT(Regex::compile(c.pattern),
                HasError(RegexError{RegexError::Kind::Syntax, std::string(c.message)}));
  }
  // A pattern that is not UTF-8 is refused too, with PCRE2's own wording.
  auto not_utf8 = Regex::compile("a\xFF");
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().kind, RegexError::Kind::Syntax);
}

TEST(RegexCompile, RefusesPatternsOverTheSizeLimit) {
  const std::string big = "(?:abcdefgh){100}";  // well over 1000 bytes once compiled
  RegexOptions small;
  small.size_limit = 1000;
  EXPECT_THAT(
      Regex::compile(big, small),
      HasError(RegexError{RegexError::Kind::TooLarge, "Compiled regex exceeds size limit of 1000 bytes."}));
  RegexOptions large;
  large.size_limit = 1048576;
  EXPECT_TRUE(Regex::compile(big, large).has_value());
  EXPECT_TRUE(Regex::compile(big).has_value());
}

// Catastrophic backtracking ends in an error instead of running for hours.
TEST(RegexFind, FailsWhenTheMatchLimitIsReached) {
  const std::string text = std::string(40, 'a') + "b";
  RegexOptions options;
  options.match_limit = 100'000;
  auto result = compiled("^(a|aa)+$", options).is_match(text);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, RegexError::Kind::MatchFailed);
  EXPECT_EQ(result.error().message, "match limit exceeded");
  // The same search with the default limits on a short text decides normally.
  EXPECT_THAT(compiled("^(a|aa)+$").is_match("aaaaab"), IsOkAndHolds(false));
}

// A search with a stop token runs in pieces of about 1 KiB of starting positions; the answers are those
// of one search over the whole text, also across the edges of the pieces and for patterns whose answer
// depends on where the search starts.
TEST(RegexStoppableFind, GivesTheAnswersOfAWholeSearch) {
  const std::string plain = std::string(3000, '.');
  auto with = [&](std::size_t at, std::string_view piece) {
    std::string text = plain;
    text.replace(at, piece.size(), piece);
    return text;
  };
  std::string runs;  // positions that need far more than a piece's steps: each is tried alone
  for (int i = 0; i < 60; ++i)
    runs += std::string(20, 'a') + "b";
  runs += "aaa";
  std::string accents;  // two-byte characters across the edge of the first piece
  for (int i = 0; i < 700; ++i)
    accents += "\u00E9";
  accents += "!";
  struct Case {
    const char* name;
    std::string pattern;
    std::string text;
    std::size_t start;
  };
  const Case cases[] = {
      {"at the start", "needle", with(0, "needle"), 0},
      {"last position of a piece", "needle", with(1024, "needle"), 0},
      {"first of the next", "needle", with(1025, "needle"), 0},
      {"far on", "needle", with(2990, "needle"), 5},
      {"none", "needle", plain, 0},
      {"look-behind into the piece before", "(?<=xxx)y", with(1022, "xxxy"), 0},
      {"word boundary at the edge", "\\bcat", with(1023, "concat cat"), 0},
      {"empty pattern from an offset", "", plain, 2000},
      {"end of the text", "$", plain, 0},
      {"characters across the edge", "\u00E9!", accents, 0},
      {"heavy backtracking", "(a|aa)+$", runs, 0},
      {"\\G at a later start", "\\Gab", with(2000, "ab"), 2000},
      // Where the second piece would start: "\G" holds at the start of the whole search only.
      {"\\G only at the start", "\\Gab", with(2049, "ab"), 1024},
      {"\\G in an alternative", "x|\\Gab", with(1025, "ab"), 0},
      // A failed (*COMMIT) ends the whole search, however far the match would be.
      {"commit", "(*COMMIT)ab", with(2100, "ab"), 0},
      {"skip", "a(*SKIP)b|.", with(1030, "aab"), 1025},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Regex regex = compiled(c.pattern);
    const auto whole = regex.find(c.text, c.start);
    std::stop_source live;
    EXPECT_EQ(regex.find(c.text, c.start, live.get_token()), whole);
    EXPECT_EQ(regex.is_match(c.text, live.get_token()), regex.is_match(c.text));
  }
}

// (a|aa)+$ at every position of a megabyte of "aaa…a!" takes minutes of the engine's time, each position
// well within the match limit. Stopped from another thread at any moment, the search ends at once.
TEST(RegexStoppableFind, EndsWhenItsTokenStops) {
  std::string text;
  while (text.size() < (1u << 20))
    text += std::string(26, 'a') + "!";
  for (const char* pattern : {"(a|aa)+$", "\\G(a|aa)+$|(a|aa)+$"}) {
    SCOPED_TRACE(pattern);
    const Regex regex = compiled(pattern);
    std::stop_source stop;
    std::jthread stopper([&] { stop.request_stop(); });
    EXPECT_THAT(regex.find(text, 0, stop.get_token()),
                HasError(RegexError{RegexError::Kind::Stopped, "search stopped"}));
  }
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_THAT(compiled("a").is_match("a", stopped.get_token()),
              HasError(RegexError{RegexError::Kind::Stopped, "search stopped"}));
  // A token that can never stop searches as without one.
  EXPECT_THAT(compiled("a").is_match("a", std::stop_token()), IsOkAndHolds(true));
}

// One compiled pattern, copied and searched from many threads at once.
TEST(RegexConcurrency, SharedPatternSearchesFromManyThreads) {
  const Regex regex = compiled("(?i)\\bneedle\\s+(\\d+)");
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([copy = regex, t, &failures] {
      for (int i = 0; i < 500; ++i) {
        const std::string hit = std::string(t + i % 7, ' ') + "NEEDLE " + std::to_string(i);
        const std::string miss = "haystackneedle " + std::to_string(i);
        auto a = copy.find(hit);
        auto b = copy.is_match(miss);
        const bool ok = a && a->has_value() && (*a)->begin == static_cast<std::size_t>(t + i % 7) && b && !*b;
        if (!ok) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_THAT(failures, ::testing::Each(0));
}

}  // namespace
