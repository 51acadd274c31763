/*
 * Checks the edit at two levels: `replace_exact` alone on short strings and at its size limit,
 * then the whole tool on real files in a temporary tree. The tool tests mostly assess a call and
 * then invoke it with the target the assessment returned, comparing the exact messages and the
 * bytes left on disk. Several change the file between the phases or skip a successful assessment,
 * to show that the invocation relies on its own reading of the file.
 */
#include "tools/fs/fs_edit_tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/runtime/manual_clock.h"
#include "testing/fs_test_support.h"
#include "testing/matchers.h"

namespace {

using tolvar::base::json::Value;
using tolvar::records::approval_detail::Diff;
using tolvar::testing::args_of;
using tolvar::testing::assess_and_invoke;
using tolvar::testing::context_with_roots;
using tolvar::testing::HasError;
using tolvar::testing::IsOkAndHolds;
using tolvar::testing::target_now;
using tolvar::testing::TempTree;
using tolvar::testing::text_of;
using tolvar::tools::ToolOutput;
using tolvar::tools::ToolPreview;
using tolvar::tools::fs::FileTool;

// Each row gives the expected text or the exact error. In "aaa" the match at 0 makes the search
// resume at 2, where a lone "a" is left, hence "ba".
TEST(ReplaceExact, CountsNonOverlappingOccurrences) {
  struct Case {
    const char* text;
    const char* old;
    const char* replacement;
    std::uint64_t count;
    std::expected<std::string, std::string> result;
  };
  // The row with empty `text`, empty `old` and count 0 fixes the order of the checks: the empty
  // `old` is reported although no count has been compared.
  const Case cases[] = {
      {"a b a", "a", "c", 2, "c b c"},
      {"aaa", "aa", "b", 1, "ba"},  // occurrences never overlap
      {"aaaa", "aa", "a", 2, "aa"},
      {"x-y-z", "-", "", 2, "xyz"},
      {"same", "same", "same", 1, "same"},
      {"abab", "ab", "abab", 2, "abababab"},  // replaced text is not searched again
      {"a\r\nb", "a\nb", "z", 1, std::unexpected("expected 1 occurrence(s) of `old`, found 0")},
      {"a a", "a", "b", 1, std::unexpected("expected 1 occurrence(s) of `old`, found 2")},
      {"text", "", "x", 1, std::unexpected("`old` must not be empty")},
      {"", "", "x", 0, std::unexpected("`old` must not be empty")},
      {"Case", "case", "x", 1, std::unexpected("expected 1 occurrence(s) of `old`, found 0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.old);
    // Comparing two `std::expected` values covers both outcomes: a success never equals an error,
    // and errors are compared by their text.
    EXPECT_EQ(tolvar::tools::fs::replace_exact(c.text, c.old, c.replacement, c.count), c.result);
  }
}

// The result's size is worked out before it is built: four one-byte occurrences and a `new` of 9 MiB
// would ask for 36 MiB.
TEST(ReplaceExact, RefusesAResultOver32Mib) {
  constexpr std::size_t kMiB = 1 << 20;
  EXPECT_THAT(tolvar::tools::fs::replace_exact("aaaa", "a", std::string(9 * kMiB, 'x'), 4),
              HasError("the edited text would be larger than 32 MiB"));
  // Three dashes are kept and four pieces of 8 MiB - 1 are added: 4 * 8388607 + 3 = 33554431, one
  // byte under the limit. This catches a check that rounds too strictly.
  auto exact = tolvar::tools::fs::replace_exact("a-a-a-a", "a", std::string(8 * kMiB - 1, 'x'), 4);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), 32 * kMiB - 1);
  // One more byte in each piece makes 32 MiB + 3, so the three kept dashes alone carry the result
  // over the limit.
  EXPECT_THAT(tolvar::tools::fs::replace_exact("a-a-a-a", "a", std::string(8 * kMiB, 'x'), 4),
              HasError("the edited text would be larger than 32 MiB"));
  // Nothing is replaced and the count of 0 is met, yet the text itself is one byte too long, which
  // the test of `kept` has to catch before its subtraction.
  EXPECT_THAT(tolvar::tools::fs::replace_exact(std::string(32 * kMiB + 1, 'b'), "a", "", 0),
              HasError("the edited text would be larger than 32 MiB"));
}

// Members are initialised in the order they are declared, so `tree` has to stay above `context`,
// which takes a root from it, and `clock` above `tool`, which is given its monotonic side.
class FsEditTest : public ::testing::Test {
 protected:
  // Without a `count` the argument is left out altogether, so the tool's own default of 1 is what
  // gets tested.
  static Value edit(const std::string& path, const std::string& old, const std::string& replacement,
                    std::optional<int> count = std::nullopt) {
    Value args = Value::object();
    args["path"] = path;
    args["old"] = old;
    args["new"] = replacement;
    if (count) args["count"] = *count;
    return args;
  }
  // The absolute path as messages and diffs show it, while the calls themselves pass paths
  // relative to the `ws` root.
  std::string ws(const std::string& relative) const { return tree.at("ws/" + relative).native(); }

  TempTree tree;
  tolvar::tools::ToolContext context = context_with_roots({tree.at("ws")});
  // A clock that stands still: a preview's diff never runs out of time, however slow the machine.
  tolvar::base::runtime::ManualClock clock;
  FileTool tool{tolvar::tools::fs::kFsEdit, clock.monotonic()};
};

TEST_F(FsEditTest, EditsInPlaceAfterAPreview) {
  // CRLF line ends show that the edit works on bytes: the carriage returns outside the match must
  // survive, in the diff as well as on disk.
  tree.write("ws/f.txt", "one\r\ntwo\r\nthree\r\n");
  const Value args = edit("f.txt", "two", "2", 1);
  auto preview = tool.assess(args, context);
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(preview->summary, "Edit " + ws("f.txt"));
  const Diff& diff = std::get<Diff>(preview->detail);
  EXPECT_FALSE(diff.new_file);
  EXPECT_EQ(diff.path, ws("f.txt"));
  EXPECT_EQ(diff.diff, "--- " + ws("f.txt") + "\n+++ " + ws("f.txt") +
                           "\n@@ -1,3 +1,3 @@\n one\r\n-two\r\n+2\r\n three\r\n");
  EXPECT_EQ(preview->assessment.grant_key, tree.at("ws").native() + "/");
  EXPECT_EQ(preview->assessment.permission_class, tolvar::records::PermissionClass::Write);

  // The target comes from the assessment, as in a real run, so the invocation acts on the path
  // that was assessed.
  const ToolOutput output = tool.invoke(args, preview->target, context, {});
  EXPECT_FALSE(output.is_error);
  EXPECT_EQ(text_of(output), "edited " + ws("f.txt") + " (1 replacement(s))");
  EXPECT_EQ(tree.read("ws/f.txt"), "one\r\n2\r\nthree\r\n");

  // Works on the file the first edit left behind, where three CRLF pairs remain. Replacing them
  // also shows that a match may span a line end.
  const Value all = edit("f.txt", "\r\n", "\n", 3);
  EXPECT_EQ(text_of(assess_and_invoke(tool, all, context)), "edited " + ws("f.txt") + " (3 replacement(s))");
  EXPECT_EQ(tree.read("ws/f.txt"), "one\n2\nthree\n");
}

TEST_F(FsEditTest, AssessmentFailsWhenTheEditCannotSucceed) {
  tree.write("ws/f.txt", "x x\n");
  // A lone E9 byte opens a three-byte sequence in UTF-8, so a file that ends there is not valid.
  tree.write("ws/latin1.txt", "caf\xE9");
  tree.mkdir("ws/dir");
  // A plain blocking open of a pipe with no writer would wait for one, so this case also shows
  // that both phases return.
  tree.fifo("ws/pipe");
  struct Case {
    Value args;
    std::string text;
  };
  // Both phases must give the same text for each row. The numbers 2 and 21 are Linux's ENOENT and
  // EISDIR.
  const Case cases[] = {
      {edit("f.txt", "x", "y"), "expected 1 occurrence(s) of `old`, found 2"},
      {edit("f.txt", "z", "y", 1), "expected 1 occurrence(s) of `old`, found 0"},
      {edit("f.txt", "", "y"), "`old` must not be empty"},
      {edit("missing.txt", "x", "y"), ws("missing.txt") + ": No such file or directory (os error 2)"},
      {edit("latin1.txt", "caf", "y"), ws("latin1.txt") + ": stream did not contain valid UTF-8"},
      {edit("dir", "x", "y"), ws("dir") + ": Is a directory (os error 21)"},
      {edit("pipe", "x", "y"), ws("pipe") + ": not a regular file"},
      {args_of(R"({"old":"x","new":"y"})"), "missing `path`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(tool.assess(c.args, context), HasError(c.text));
    // The invocation checks again, as it must when the file has changed since an assessment that passed.
    const ToolOutput output = tool.invoke(c.args, target_now(c.args, context), context, {});
    EXPECT_TRUE(output.is_error);
    EXPECT_EQ(text_of(output), c.text);
  }
  // Checked after all the rows have run, so it covers every failed invocation on `f.txt` at once.
  EXPECT_EQ(tree.read("ws/f.txt"), "x x\n");
  EXPECT_FALSE(tree.exists("ws/missing.txt"));
}

TEST_F(FsEditTest, TheInvocationCountsAgain) {
  tree.write("ws/f.txt", "alpha\n");
  const Value args = edit("f.txt", "alpha", "beta");
  const auto preview = tool.assess(args, context);
  ASSERT_TRUE(preview.has_value());
  // Changes the file after an assessment that found one match. The second "alpha" makes the edit
  // ambiguous, so it has to fail on the new count and leave both words alone.
  tree.write("ws/f.txt", "alpha alpha\n");
  const ToolOutput output = tool.invoke(args, preview->target, context, {});
  EXPECT_TRUE(output.is_error);
  EXPECT_EQ(text_of(output), "expected 1 occurrence(s) of `old`, found 2");
  EXPECT_EQ(tree.read("ws/f.txt"), "alpha alpha\n");
}

// Replacing a text by itself is a valid edit with one occurrence, not an error; only its diff is
// empty.
TEST_F(FsEditTest, AnUnchangedTextHasAnEmptyDiff) {
  tree.write("ws/f.txt", "same\n");
  auto preview = tool.assess(edit("f.txt", "same", "same"), context);
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(std::get<Diff>(preview->detail).diff, "");
}

// Leaving the roots does not fail the assessment: the call still gets a preview, and the guard
// travels in its verdict.
TEST_F(FsEditTest, EditsOutsideTheRootsCarryTheHardGuard) {
  tree.write("other/f.txt", "a\n");
  auto preview = tool.assess(edit("../other/f.txt", "a", "b"), context);
  ASSERT_TRUE(preview.has_value());
  EXPECT_TRUE(preview->assessment.outside_workspace);
  EXPECT_EQ(preview->assessment.hard_guard,
            "write outside the workspace roots: " + tree.at("other/f.txt").native());
}

TEST_F(FsEditTest, AFileOver8MibIsPreviewedWithoutItsText) {
  const auto path = tree.write("ws/big.txt", "needle\n");
  // `truncate` extends the file with zero bytes, to one byte over the preview's limit. Zero bytes
  // are valid UTF-8, so the invocation below can still edit it.
  ASSERT_EQ(::truncate(path.c_str(), (off_t{8} << 20) + 1), 0);
  auto preview = tool.assess(edit("big.txt", "needle", "pin"), context);
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(std::get<Diff>(preview->detail).diff, "(no preview: the file is larger than 8 MiB)");
  EXPECT_EQ(preview->summary, "Edit " + ws("big.txt"));
  // An empty `old` is refused even for a file whose text the assessment does not read.
  EXPECT_THAT(tool.assess(edit("big.txt", "", "pin"), context), HasError("`old` must not be empty"));
  EXPECT_EQ(text_of(tool.invoke(edit("big.txt", "needle", "pin"), preview->target, context, {})),
            "edited " + ws("big.txt") + " (1 replacement(s))");
  // Only the head is compared: "needle" became "pin", so the old line end now sits at the fourth
  // byte.
  EXPECT_EQ(tree.read("ws/big.txt").substr(0, 4), "pin\n");
}

// The file is held in memory twice: one over 32 MiB is refused in both phases, whatever size it claims
// (a sparse file of a terabyte costs nothing on disk).
TEST_F(FsEditTest, AFileOver32MibIsRefused) {
  struct Case {
    const char* name;
    off_t size;
  };
  const Case cases[] = {{"over.txt", (off_t{32} << 20) + 1}, {"sparse.txt", off_t{1} << 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = tree.write(std::string("ws/") + c.name, "needle\n");
    if (::truncate(path.c_str(), c.size) != 0) continue;  // the file system may not hold it
    const std::string refused = ws(c.name) + " is larger than 32 MiB; too large to edit";
    EXPECT_THAT(tool.assess(edit(c.name, "needle", "pin"), context), HasError(refused));
    const Value args = edit(c.name, "needle", "pin");
    // The failed assessment returned no target, so one is worked out here to reach the
    // invocation's own size check.
    const ToolOutput output = tool.invoke(args, target_now(args, context), context, {});
    EXPECT_TRUE(output.is_error);
    EXPECT_EQ(text_of(output), refused);
    // An unchanged size shows that the refusal came before the file was truncated for writing.
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, c.size);
  }

  // Exactly 32 MiB is still allowed, as the limit is inclusive; the result is three bytes shorter
  // and fits too.
  const auto exact = tree.write("ws/exact.txt", "needle\n");
  ASSERT_EQ(::truncate(exact.c_str(), off_t{32} << 20), 0);
  EXPECT_EQ(text_of(assess_and_invoke(tool, edit("exact.txt", "needle", "pin"), context)),
            "edited " + ws("exact.txt") + " (1 replacement(s))");
  std::string head(4, '\0');
  std::ifstream(exact, std::ios::binary).read(head.data(), 4);
  EXPECT_EQ(head, "pin\n");
}

}  // namespace
