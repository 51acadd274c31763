/*
 * Checks line splitting, edit scripts, rendered diffs and budgets through the public functions
 * alone. Fixed tables pin exact output, while random inputs have many equally short scripts, so
 * there the test checks the script's shape and compares its unchanged lines with an independent
 * longest common subsequence. The budget tests need a search that runs long, which two texts with
 * the same lines in opposite order provide, and clocks under the test's control in place of real
 * time.
 */
#include "tools/fs/diff.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/runtime/manual_clock.h"
#include "testing/matchers.h"

namespace {

using tolvar::testing::HasError;
using tolvar::testing::IsOk;
using tolvar::tools::fs::DiffAbort;
using tolvar::tools::fs::DiffBudget;
using tolvar::tools::fs::EditKind;
using tolvar::tools::fs::EditRun;

// "1\n2\n...\n{count}\n", with the lines listed in `replaced` written as "line {n} changed\n".
std::string numbered_lines(int count, std::vector<int> replaced = {}) {
  // Unreplaced lines are bare numbers, so every line is distinct and the expected hunks don't
  // depend on a choice between equally short scripts.
  std::string text;
  for (int n = 1; n <= count; ++n) {
    if (std::ranges::find(replaced, n) != replaced.end())
      text += "line " + std::to_string(n) + " changed\n";
    else
      text += std::to_string(n) + "\n";
  }
  return text;
}

TEST(SplitLines, EndsLinesAfterLineFeedCrLfOrLoneCr) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> lines;
  };
  // A "\r" pairs only with a "\n" right after it: "a\r\r\n" gives "a\r" and "\r\n", while in
  // "a\n\rb" the "\r" is a line of its own.
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a\n"}},
      {"\n\n", {"\n", "\n"}},
      {"a\r\nb", {"a\r\n", "b"}},
      {"a\rb\r", {"a\r", "b\r"}},
      {"a\r\r\n", {"a\r", "\r\n"}},
      {"a\n\rb", {"a\n", "\r", "b"}},
      {"x\r", {"x\r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(tolvar::tools::fs::split_lines(c.text), c.lines);
  }
}

TEST(UnifiedDiff, WritesHeadersHunksAndLineEnds) {
  struct Case {
    std::string_view name;
    std::string old_text;
    std::string new_text;
    std::string expected;  // without the two header lines, which every non-empty diff starts with
  };
  const Case cases[] = {
      {"equal texts", "a\nb\n", "a\nb\n", ""},
      {"both empty", "", "", ""},
      {"new file", "", "one\ntwo\n", "@@ -0,0 +1,2 @@\n+one\n+two\n"},
      {"everything removed", "one\ntwo\n", "", "@@ -1,2 +0,0 @@\n-one\n-two\n"},
      {"three lines become one", "a\nb\nc\n", "x\n", "@@ -1,3 +1 @@\n-a\n-b\n-c\n+x\n"},
      {"insertion at the top", "a\nb\n", "x\na\nb\n", "@@ -1,2 +1,3 @@\n+x\n a\n b\n"},
      {"change in the middle", numbered_lines(20), numbered_lines(20, {10}),
       "@@ -7,7 +7,7 @@\n 7\n 8\n 9\n-10\n+line 10 changed\n 11\n 12\n 13\n"},
      {"change at the end", numbered_lines(10), numbered_lines(10, {10}),
       "@@ -7,4 +7,4 @@\n 7\n 8\n 9\n-10\n+line 10 changed\n"},
      {"six unchanged lines stay in the hunk", numbered_lines(20), numbered_lines(20, {5, 12}),
       "@@ -2,14 +2,14 @@\n 2\n 3\n 4\n-5\n+line 5 changed\n 6\n 7\n 8\n 9\n 10\n 11\n-12\n+line 12 changed\n"
       " 13\n 14\n 15\n"},
      {"seven unchanged lines split it", numbered_lines(20), numbered_lines(20, {5, 13}),
       "@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+line 5 changed\n 6\n 7\n 8\n"
       "@@ -10,7 +10,7 @@\n 10\n 11\n 12\n-13\n+line 13 changed\n 14\n 15\n 16\n"},
      {"final line break added", "x", "x\n", "@@ -1 +1 @@\n-x\n\\ No newline at end of file\n+x\n"},
      {"final line break removed", "x\n", "x", "@@ -1 +1 @@\n-x\n+x\n\\ No newline at end of file\n"},
      {"unterminated context line", "a\nb", "A\nb",
       "@@ -1,2 +1,2 @@\n-a\n+A\n b\n\\ No newline at end of file\n"},
      {"appended to an unterminated line", "a\nb", "a\nbc\n",
       "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+bc\n"},
      {"CRLF kept in every line", "a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\n",
       "@@ -1,3 +1,3 @@\n a\r\n-b\r\n+B\r\n c\r\n"},
      {"CRLF to LF changes every line", "a\r\nb\r\n", "a\nb\n", "@@ -1,2 +1,2 @@\n-a\r\n-b\r\n+a\n+b\n"},
      {"lone CR ends a line and gets no marker", "a\rb\r", "a\rc\r", "@@ -1,2 +1,2 @@\n a\r-b\r+c\r"},
      {"lone CR against no terminator", "a\r", "a", "@@ -1 +1 @@\n-a\r+a\n\\ No newline at end of file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected =
        c.expected.empty() ? "" : "--- /w/my notes.txt\n+++ /w/my notes.txt\n" + c.expected;
    EXPECT_EQ(tolvar::tools::fs::unified_diff("/w/my notes.txt", c.old_text, c.new_text), expected);
  }
}

// The length of a longest common subsequence, by the textbook table: an oracle independent of Myers.
std::size_t lcs_length(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // Cell [i][j] holds the answer for the suffixes a[i..] and b[j..]. The extra row and column
  // stand for empty suffixes and stay 0, and filling from the end means the three cells each step
  // reads are already final.
  std::vector<std::vector<std::size_t>> table(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = a.size(); i-- > 0;)
    for (std::size_t j = b.size(); j-- > 0;)
      table[i][j] = a[i] == b[j] ? table[i + 1][j + 1] + 1 : std::max(table[i + 1][j], table[i][j + 1]);
  return table[0][0];
}

// Checks that `runs` turns `a` into `b` in the documented shape; gives the number of unchanged lines.
std::size_t check_script(const std::vector<EditRun>& runs, const std::vector<std::string_view>& a,
                         const std::vector<std::string_view>& b) {
  std::size_t i = 0, j = 0, unchanged = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const EditRun& run = runs[r];
    EXPECT_GT(run.count, 0u);
    if (r > 0) {
      EXPECT_NE(runs[r - 1].kind, run.kind);
      EXPECT_FALSE(runs[r - 1].kind == EditKind::Added && run.kind == EditKind::Removed)
          << "removed lines come before added ones";
    }
    if (run.kind == EditKind::Unchanged) {
      // at() throws when a run reaches past either text, so a wrong count shows up as a test
      // failure rather than an out-of-range read.
      for (std::size_t n = 0; n < run.count; ++n)
        EXPECT_EQ(a.at(i + n), b.at(j + n));
      i += run.count, j += run.count, unchanged += run.count;
    } else if (run.kind == EditKind::Removed) {
      i += run.count;
    } else {
      j += run.count;
    }
  }
  // Both positions must end exactly at the sizes, or the script leaves lines unaccounted for.
  EXPECT_EQ(i, a.size());
  EXPECT_EQ(j, b.size());
  // A script makes a.size() + b.size() - 2 * unchanged edits, so it is shortest exactly when this
  // count equals the longest common subsequence.
  return unchanged;
}

// Few distinct lines make many equally short scripts and long searches: the hard case for Myers.
TEST(DiffLines, FindsAShortestScriptOnRandomInputs) {
  // "a" and "b\r\n" differ from "a\n" and "b\n" in their terminators alone, so they must not be
  // matched with them.
  const std::string_view alphabet[] = {"a\n", "b\n", "c\n", "d\n", "a", "b\r\n"};
  // The fixed seed makes a failing round come out the same on the next run.
  std::mt19937 random(20240611);
  for (int round = 0; round < 3000; ++round) {
    const std::size_t letters = 1 + random() % 6;
    auto make = [&] {
      std::vector<std::string_view> lines(random() % 40);
      for (auto& line : lines)
        line = alphabet[random() % letters];
      return lines;
    };
    const std::vector<std::string_view> a = make();
    std::vector<std::string_view> b = round % 2 == 0 ? make() : a;
    if (round % 2 == 1) {  // a few edits of `a`
      for (int edits = 1 + random() % 4; edits > 0; --edits) {
        // The position may equal b.size(), which appends; nothing can be erased there, so that
        // case always inserts.
        const std::size_t at = b.empty() ? 0 : random() % (b.size() + 1);
        if (random() % 2 == 0 && at < b.size())
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
        else
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), alphabet[random() % letters]);
      }
    }
    SCOPED_TRACE(testing::Message() << "round " << round << ": " << testing::PrintToString(a) << " -> "
                                    << testing::PrintToString(b));
    auto runs = tolvar::tools::fs::diff_lines(a, b);
    ASSERT_THAT(runs, IsOk());
    EXPECT_EQ(check_script(*runs, a, b), lcs_length(a, b));
    if (HasFailure()) return;
  }
}

TEST(DiffLines, EqualAndEmptyInputs) {
  const std::vector<std::string_view> lines = {"a\n", "b\n"};
  const std::vector<std::string_view> none;
  EXPECT_EQ(*tolvar::tools::fs::diff_lines(lines, lines), (std::vector<EditRun>{{EditKind::Unchanged, 2}}));
  EXPECT_EQ(*tolvar::tools::fs::diff_lines(none, none), std::vector<EditRun>{});
  EXPECT_EQ(*tolvar::tools::fs::diff_lines(none, lines), (std::vector<EditRun>{{EditKind::Added, 2}}));
  EXPECT_EQ(*tolvar::tools::fs::diff_lines(lines, none), (std::vector<EditRun>{{EditKind::Removed, 2}}));
}

// 1000 shared lines in reverse order: about two million steps of search.
struct ReversedLines {
  // Each number occurs on both sides, so no line is dropped before the search. Only one line can
  // stay unchanged, which leaves 1998 edits to find.
  std::string old_text = numbered_lines(1000);
  std::string new_text;
  ReversedLines() {
    for (int n = 1000; n >= 1; --n)
      new_text += std::to_string(n) + "\n";
  }
};

TEST(DiffBudgetTest, StepLimitStopsALongSearch) {
  ReversedLines texts;
  EXPECT_THAT(
      tolvar::tools::fs::unified_diff("f", texts.old_text, texts.new_text, DiffBudget{.max_steps = 100'000}),
      HasError(DiffAbort::StepLimit));
  EXPECT_THAT(tolvar::tools::fs::unified_diff("f", texts.old_text, texts.new_text,
                                              DiffBudget{.max_steps = 10'000'000}),
              IsOk());
}

TEST(DiffBudgetTest, RewrittenTextNeedsNoSearch) {
  // Lines found on one side only are changed whatever the script, so they cost no search.
  std::string old_text, new_text;
  for (int n = 0; n < 20000; ++n) {
    old_text += "old " + std::to_string(n) + "\n";
    new_text += "new " + std::to_string(n) + "\n";
  }
  // With no shared lines the search gets two empty sequences and books a single step, well within
  // the limit of 10.
  auto diff = tolvar::tools::fs::unified_diff("f", old_text, new_text, DiffBudget{.max_steps = 10});
  ASSERT_THAT(diff, IsOk());
  EXPECT_TRUE(diff->starts_with("--- f\n+++ f\n@@ -1,20000 +1,20000 @@\n-old 0\n-old 1\n"));
}

TEST(DiffBudgetTest, DeadlineOnTheGivenClock) {
  tolvar::base::runtime::ManualClock clock;
  auto& monotonic = clock.monotonic();
  const auto now = monotonic.now();
  // A reading equal to the deadline already counts as past. The first booking reads the clock, so
  // even this one-step diff fails.
  EXPECT_THAT(
      tolvar::tools::fs::unified_diff("f", "a\n", "b\n", DiffBudget{.clock = &monotonic, .deadline = now}),
      HasError(DiffAbort::Deadline));
  ReversedLines texts;
  EXPECT_THAT(tolvar::tools::fs::unified_diff(
                  "f", texts.old_text, texts.new_text,
                  DiffBudget{.clock = &monotonic, .deadline = now + std::chrono::seconds(1)}),
              IsOk());
}

// A clock that moves on by a millisecond each time it is read.
class TickingClock final : public tolvar::base::runtime::MonotonicClock {
 public:
  // Time moves before it is returned, so the first reading is 1 ms.
  tolvar::base::runtime::MonoTime now() const override { return m_now += std::chrono::milliseconds(1); }
  std::expected<void, tolvar::base::runtime::WaitError> wait_until(std::condition_variable_any&,
                                                                   std::unique_lock<std::mutex>&,
                                                                   std::stop_token,
                                                                   tolvar::base::runtime::MonoTime,
                                                                   const std::function<bool()>&) override {
    // The diff calls only now(); this override reports a timeout at once without waiting.
    return std::unexpected(tolvar::base::runtime::WaitError::TimedOut);
  }
  mutable tolvar::base::runtime::MonoTime m_now{};
};

TEST(DiffBudgetTest, DeadlinePassingDuringTheSearch) {
  TickingClock clock;
  ReversedLines texts;
  // Reading m_now directly sets the deadline without making the clock tick.
  const DiffBudget budget{.clock = &clock, .deadline = clock.m_now + std::chrono::milliseconds(10)};
  // A small diff reads the clock once, before the deadline; a long one reads it until it has passed.
  EXPECT_THAT(tolvar::tools::fs::unified_diff("f", "a\n", "b\n", budget), IsOk());
  // The clock carries on from the small diff's reading of 1 ms, so this diff reads 2, 3 and so on,
  // and gives up at its ninth reading, 10 ms. Readings are at least 16384 steps apart, so that
  // takes at least 8 * 16384 = 131072 steps, far fewer than the whole search needs.
  EXPECT_THAT(tolvar::tools::fs::unified_diff("f", texts.old_text, texts.new_text, budget),
              HasError(DiffAbort::Deadline));
}

}  // namespace
