#include "tools/fs/fs_read_tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fs_test_support.h"

namespace {

namespace fs = std::filesystem;
using tolvar::base::json::Value;
using tolvar::testing::args_of;
using tolvar::testing::assess_and_invoke;
using tolvar::testing::context_with_roots;
using tolvar::testing::same_text;
using tolvar::testing::TempTree;
using tolvar::testing::text_of;
using tolvar::tools::ToolOutput;
using tolvar::tools::fs::FileTool;

constexpr std::size_t kMax = tolvar::tools::fs::MAX_READ_BYTES;

class FsReadTest : public ::testing::Test {
 protected:
  // Reads `file` (relative to the workspace) with the other arguments of `extra`, e.g. {"limit":2}.
  ToolOutput read(const std::string& file, Value extra = Value::object()) {
    extra["path"] = file;
    return assess_and_invoke(tool, extra, context);
  }

  TempTree tree;
  tolvar::tools::ToolContext context = context_with_roots({tree.root()});
  FileTool tool{tolvar::tools::fs::kFsRead};
};

TEST_F(FsReadTest, ReturnsTextWithLineFeedEndings) {
  struct Case {
    std::string content;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"a", "a\n"},
      {"a\n", "a\n"},
      {"a\r\nb\r\n", "a\nb\n"},
      {"a\rb", "a\rb\n"},        // a lone CR stays inside its line
      {"a\r", "a\r\n"},          // also at the very end
      {"a\r\r\nb", "a\r\nb\n"},  // one CR goes with the LF, the other stays
      {"a\n\nb", "a\n\nb\n"},    // the empty line stays
      {"\n\n", "\n\n"},
      {"x\xFFy\xE2\x82\n", "x\xEF\xBF\xBDy\xEF\xBF\xBD\n"},  // not UTF-8: U+FFFD
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    tree.write("f.txt", c.content);
    const ToolOutput output = read("f.txt");
    EXPECT_FALSE(output.is_error);
    EXPECT_EQ(text_of(output), c.text);
  }
}

TEST_F(FsReadTest, Windows) {
  tree.write("f.txt", "1\n2\n3\n4\n5\n");
  struct Case {
    const char* args;
    const char* text;
  };
  const Case cases[] = {
      {R"({"offset":2,"limit":2})", "2\n3\n"},
      {R"({"offset":4})", "4\n5\n"},
      {R"({"limit":1})", "1\n"},
      {R"({"offset":6})", ""},
      {R"({"offset":1,"limit":100})", "1\n2\n3\n4\n5\n"},
      // Values the checker refuses before a run would invoke: an offset of 0 starts at the first line,
      // a limit of 0 takes nothing, and values that are not whole numbers count as absent.
      {R"({"offset":0,"limit":1})", "1\n"},
      {R"({"limit":0})", ""},
      {R"({"offset":-3,"limit":1.0})", "1\n2\n3\n4\n5\n"},
      {R"({"offset":"2"})", "1\n2\n3\n4\n5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(text_of(read("f.txt", args_of(c.args))), c.text);
  }
}

TEST_F(FsReadTest, FilesOver256KbNeedAWindow) {
  const std::string exact(kMax - 1, 'a');
  tree.write("exact.txt", exact + "\n");
  EXPECT_TRUE(same_text(text_of(read("exact.txt")), exact + "\n"));

  tree.write("big.txt", std::string(kMax, 'b') + "\nsecond\n");
  const ToolOutput refused = read("big.txt");
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(text_of(refused),
            tree.at("big.txt").native() + " is 262152 bytes (> 256 KB); read it in parts with offset/limit");
  // Presence alone asks for a window.
  EXPECT_FALSE(read("big.txt", args_of(R"({"offset":null})")).is_error);
  EXPECT_EQ(text_of(read("big.txt", args_of(R"({"offset":2})"))), "second\n");
  // The first line fills the 256 KB exactly (its line feed may pass them); the next one does not fit.
  EXPECT_TRUE(same_text(text_of(read("big.txt", args_of(R"({"limit":5})"))),
                        std::string(kMax, 'b') + "\n\n[truncated at 256 KB]"));
}

TEST_F(FsReadTest, OutputStopsBeforeTheLineThatWouldPass256Kb) {
  const std::string line(100000, 'x');
  tree.write("f.txt", line + "\n" + line + "\n" + line + "\n");
  EXPECT_TRUE(same_text(text_of(read("f.txt", args_of(R"({"limit":10})"))),
                        line + "\n" + line + "\n" + "\n[truncated at 256 KB]"));

  // Two lines with their line feeds fill 262144 bytes; an empty line still fits (its line feed may pass
  // the limit), the next one, even empty, does not.
  const std::string half(kMax / 2 - 1, 'y');
  tree.write("g.txt", half + "\n" + half + "\n\n\n");
  EXPECT_TRUE(same_text(text_of(read("g.txt", args_of(R"({"offset":1})"))),
                        half + "\n" + half + "\n\n\n[truncated at 256 KB]"));
}

TEST_F(FsReadTest, ANulAmongTheFirst8192BytesMarksABinaryFile) {
  std::string at_8191(9000, 'a');
  at_8191[8191] = '\0';
  tree.write("bin", at_8191);
  const ToolOutput binary = read("bin");
  EXPECT_TRUE(binary.is_error);
  EXPECT_EQ(text_of(binary), tree.at("bin").native() + " looks binary (9000 bytes); not shown");

  std::string at_8192(9000, 'a');
  at_8192[8192] = '\0';
  tree.write("text", at_8192);
  const ToolOutput text = read("text");
  EXPECT_FALSE(text.is_error);
  EXPECT_TRUE(same_text(text_of(text), at_8192 + "\n"));
}

TEST_F(FsReadTest, FailuresNameTheResolvedPath) {
  tree.mkdir("dir");
  tree.fifo("pipe");
  const std::string root = tree.root().native();
  struct Case {
    const char* path;
    std::string text;
  };
  const Case cases[] = {
      {"dir", root + "/dir is not a file"},
      {"sub/../dir", root + "/dir is not a file"},
      // Only regular files are read; a pipe is not even opened, so nothing waits for a writer.
      {"pipe", root + "/pipe is not a file"},
      {"missing.txt", root + "/missing.txt: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const ToolOutput output = read(c.path);
    EXPECT_TRUE(output.is_error);
    EXPECT_EQ(text_of(output), c.text);
  }
  EXPECT_EQ(text_of(tool.invoke(args_of(R"({"path":5})"), {}, context, {})), "missing `path`");
  EXPECT_EQ(tool.assess(args_of(R"({"path":5})"), context).error(), "missing `path`");
}

// A window reads line by line: a sparse file of 8 GiB gives its first lines without being loaded.
TEST_F(FsReadTest, AWindowDoesNotLoadAHugeFile) {
  const fs::path path = tree.write("huge.log", "first\nsecond\n" + std::string(8192, '.') + "\n");
  ASSERT_EQ(::truncate(path.c_str(), off_t{8} << 30), 0);
  EXPECT_EQ(text_of(read("huge.log", args_of(R"({"offset":2,"limit":1})"))), "second\n");
}

TEST_F(FsReadTest, PreviewShowsTheResolvedPathAndTheArguments) {
  auto preview = tool.assess(args_of(R"({"path":"sub/../a.txt","limit":3})"), context);
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(preview->summary, "Read " + tree.at("a.txt").native());
  EXPECT_EQ(tolvar::base::json::to_json(preview->detail),
            R"({"kind":"generic","args":{"limit":3,"path":"sub/../a.txt"}})");
  EXPECT_EQ(preview->assessment.grant_key, tree.at("a.txt").native());
  EXPECT_FALSE(preview->assessment.outside_workspace);
  EXPECT_EQ(tool.timeout(args_of("{}")), std::nullopt);
}

// The call reads what the approval was for: when a link changes where the path leads in between, the
// invocation refuses.
TEST_F(FsReadTest, RefusesWhenThePathLeadsElsewhereThanWhenAssessed) {
  tree.write("inside/notes.txt", "inside");
  tree.write("../outside-" + tree.root().filename().native() + "/notes.txt", "secret");
  tree.symlink("link", tree.at("inside"));
  const Value args = args_of(R"({"path":"link/notes.txt"})");
  auto preview = tool.assess(args, context);
  ASSERT_TRUE(preview.has_value());
  EXPECT_FALSE(preview->assessment.outside_workspace);

  const fs::path outside = tree.root().parent_path() / ("outside-" + tree.root().filename().native());
  ASSERT_EQ(::unlink(tree.at("link").c_str()), 0);
  tree.symlink("link", outside);
  const ToolOutput output = tool.invoke(args, preview->target, context, {});
  EXPECT_TRUE(output.is_error);
  EXPECT_EQ(text_of(output), "`path` resolved to " + tree.at("inside/notes.txt").native() +
                                 " when the call was assessed but now resolves to " +
                                 (outside / "notes.txt").native() + "; nothing was done");
  std::error_code error;
  fs::remove_all(outside, error);
}

// A window far into a very large file means reading all of it; a call that has been given up stops
// reading after the first piece.
TEST_F(FsReadTest, AStoppedTokenEndsTheReading) {
  std::string lines;
  for (int i = 0; i < 100000; ++i)
    lines += "x\n";
  tree.write("f.txt", lines);
  const Value args = args_of(R"({"path":"f.txt","offset":90000,"limit":1})");
  const auto preview = tool.assess(args, context);
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(text_of(tool.invoke(args, preview->target, context, {})), "x\n");
  std::stop_source stop;
  stop.request_stop();
  const ToolOutput stopped = tool.invoke(args, preview->target, context, stop.get_token());
  EXPECT_TRUE(stopped.is_error);
  EXPECT_EQ(text_of(stopped), "cancelled");
}

}  // namespace
