/*
 * Checks the text `fs_list` produces for small trees built on disk: order, marks, depth, skipped
 * folders, links, the entry limit and the notes that follow the lines. Most tests go through
 * `listing`, which assesses and invokes in one step and compares the whole output, so a change in
 * order or separators shows up. The descriptor test instead assesses once and repeats the
 * invocation in a child with a lowered limit, comparing it with a full listing.
 */
#include "tools/fs/fs_list_tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fs_test_support.h"

namespace {

using tolvar::base::json::Value;
using tolvar::testing::args_of;
using tolvar::testing::assess_and_invoke;
using tolvar::testing::context_with_roots;
using tolvar::testing::in_child_with_descriptor_limit;
using tolvar::testing::TempTree;
using tolvar::testing::text_of;
using tolvar::tools::ToolOutput;
using tolvar::tools::fs::FileTool;

// The root is the top of the tree itself, so an empty `path` lists everything a test has created.
class FsListTest : public ::testing::Test {
 protected:
  // `extra` is taken by value because the path is added to it; the caller's arguments stay as they
  // were.
  ToolOutput list(const std::string& path, Value extra = Value::object()) {
    extra["path"] = path;
    return assess_and_invoke(tool, extra, context);
  }
  std::string listing(const std::string& path, Value extra = Value::object()) {
    return text_of(list(path, extra));
  }

  TempTree tree;
  tolvar::tools::ToolContext context = context_with_roots({tree.root()});
  FileTool tool{tolvar::tools::fs::kFsList};
};

// Byte order puts "." before capitals, capitals before small letters, and the accented name, which
// starts with C3, last. The FF byte is not UTF-8 and comes out as the replacement character EF BF
// BD.
TEST_F(FsListTest, ListsEntriesSortedByBytesWithFoldersMarked) {
  tree.write("d/b", "");
  tree.write("d/A", "");
  tree.write("d/a", "");
  tree.write("d/ab", "");
  tree.write("d/.hidden", "");
  tree.write("d/\xC3\xA9t\xC3\xA9", "");
  tree.write("d/bad\xFFname", "");
  tree.mkdir("d/Z");
  tree.fifo("d/pipe");
  EXPECT_EQ(listing("d"), ".hidden\nA\nZ/\na\nab\nb\nbad\xEF\xBF\xBDname\npipe\n\xC3\xA9t\xC3\xA9");
}

TEST_F(FsListTest, DepthAddsLevelsDepthFirst) {
  tree.write("src/main.rs", "");
  tree.write("src/sub/deep/x", "");
  tree.write("src/sub/y", "");
  tree.write("z.txt", "");
  struct Case {
    const char* args;
    const char* text;
  };
  // A depth of 2.0 is not taken as a whole number, so it falls back to 1 rather than 2. A folder's
  // contents follow it directly, before its next sibling.
  const Case cases[] = {
      {"{}", "src/\nz.txt"},
      {R"({"depth":1})", "src/\nz.txt"},
      {R"({"depth":2})", "src/\nsrc/main.rs\nsrc/sub/\nz.txt"},
      {R"({"depth":3})", "src/\nsrc/main.rs\nsrc/sub/\nsrc/sub/deep/\nsrc/sub/y\nz.txt"},
      // Values the checker refuses before a run would invoke: 0 counts as 1, anything above 3 as 3.
      {R"({"depth":0})", "src/\nz.txt"},
      {R"({"depth":7})", "src/\nsrc/main.rs\nsrc/sub/\nsrc/sub/deep/\nsrc/sub/y\nz.txt"},
      {R"({"depth":2.0})", "src/\nz.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(listing("", args_of(c.args)), c.text);
  }
  // Paths are relative to the listed folder, whatever the argument looked like.
  EXPECT_EQ(listing("./src/../src", args_of(R"({"depth":2})")), "main.rs\nsub/\nsub/deep/\nsub/y");
}

// The folders appear both at the top and under `sub`, since the rule has to hold at each level and
// not just for the listed folder's own entries.
TEST_F(FsListTest, SkippedFoldersAreListedButNotEntered) {
  for (const char* name : {".git", ".venv", "target", "node_modules"}) {
    tree.write(std::string(name) + "/inner", "");
    tree.write(std::string("sub/") + name + "/inner", "");
  }
  tree.write("Target/inner", "");  // the names are case-sensitive
  EXPECT_EQ(
      listing("", args_of(R"({"depth":3})")),
      ".git/\n.venv/\nTarget/\nTarget/inner\nnode_modules/\nsub/\nsub/.git/\nsub/.venv/\nsub/node_modules/\n"
      "sub/target/\ntarget/");
}

// A link to a folder gets no slash, and `inner.txt` behind it stays out even at depth 3. The
// dangling link is listed like the others, so a missing target hides nothing.
TEST_F(FsListTest, LinksAreNeitherMarkedNorEntered) {
  tree.write("real/inner.txt", "");
  tree.symlink("sub/link_dir", tree.at("real"));
  tree.symlink("sub/link_file", tree.at("real/inner.txt"));
  tree.symlink("sub/dangling", tree.at("missing"));
  EXPECT_EQ(listing("sub", args_of(R"({"depth":3})")), "dangling\nlink_dir\nlink_file");
}

TEST_F(FsListTest, StopsAt1000Entries) {
  // Names of equal length make byte order the same as number order, so the first and last lines
  // are known.
  for (int i = 0; i < 1000; ++i)
    tree.write("exact/" + std::to_string(10000 + i), "");
  const std::string exact = listing("exact");
  // 1000 lines have 999 newlines between them; the one that opens the note makes 1000.
  EXPECT_EQ(std::count(exact.begin(), exact.end(), '\n'), 1000);
  EXPECT_TRUE(exact.starts_with("10000\n10001\n"));
  EXPECT_TRUE(exact.ends_with("10999\n[truncated at 1000 entries]"));

  // The limit holds across levels: 600 entries in a, 600 in b.
  for (int i = 0; i < 600; ++i) {
    tree.write("two/a/" + std::to_string(1000 + i), "");
    tree.write("two/b/" + std::to_string(1000 + i), "");
  }
  const std::string two = listing("two", args_of(R"({"depth":2})"));
  EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 1000);
  // "a/" and its 600 files take 601 lines and "b/" one more, which leaves 398 for the files of
  // `b`: 1000 to 1397.
  EXPECT_TRUE(two.ends_with("\nb/1397\n[truncated at 1000 entries]"));
}

TEST_F(FsListTest, EmptyAndMissingFolders) {
  tree.mkdir("empty");
  tree.write("file.txt", "x");
  const ToolOutput empty = list("empty");
  EXPECT_FALSE(empty.is_error);
  EXPECT_EQ(text_of(empty), "(empty directory)");
  // A file, a missing name and a path that runs through a file all get the same message.
  for (const char* path : {"file.txt", "missing", "file.txt/under"}) {
    SCOPED_TRACE(path);
    const ToolOutput output = list(path);
    EXPECT_TRUE(output.is_error);
    EXPECT_EQ(text_of(output), tree.at(path).native() + " is not a directory");
  }
  // Invoked directly with an empty target: the missing argument has to be reported before any path
  // is used.
  EXPECT_EQ(text_of(tool.invoke(args_of("{}"), {}, context, {})), "missing `path`");
}

TEST_F(FsListTest, AnUnreadableFolderListsAsEmpty) {
  // Root passes permission checks, so mode 0 would not keep it out and the folder would list its
  // entry.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  tree.write("locked/inner", "");
  ASSERT_EQ(::chmod(tree.at("locked").c_str(), 0), 0);
  EXPECT_EQ(listing("locked"), "(empty directory)");
}

// Out of descriptors, a folder cannot be opened; the listing says so rather than pass it over silently.
TEST_F(FsListTest, SaysWhatItCouldNotOpenForWantOfDescriptors) {
  // Three folders, six subfolders and six files give 15 lines, hence the 14 newlines expected
  // below.
  for (const char* top : {"a", "b", "c"})
    for (const char* sub : {"x", "y"})
      tree.write(std::string("t/") + top + "/" + sub + "/f", "");
  const Value args = args_of(R"({"path":"t","depth":3})");
  const auto preview = tool.assess(args, context);
  ASSERT_TRUE(preview.has_value());
  // Reuses the one assessed target, so the runs differ only in how many descriptors they may hold.
  auto list_it = [&] { return text_of(tool.invoke(args, preview->target, context, {})); };
  const std::string whole = list_it();
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 14) << whole;
  // 0 to 3 are taken (3 by the child's pipe): 16 leaves plenty; 6 leaves two, too few for three levels.
  EXPECT_EQ(in_child_with_descriptor_limit(16, list_it), whole);
  const std::string starved = in_child_with_descriptor_limit(6, list_it);
  const std::size_t note = starved.find("\n[not listed: ");
  ASSERT_NE(note, std::string::npos) << starved;
  EXPECT_TRUE(starved.ends_with(" folder(s) or file(s) that could not be opened (too many open files)]"))
      << starved;
  // What it did list is what a full listing shows, in the same order.
  std::size_t at = 0;
  // Walks the lines before the note and looks for each in the full listing from the previous match
  // onwards, so a line out of order is not found. The newline added to both sides lets the last
  // line match as well.
  for (std::size_t start = 0; start < note;) {
    // The last listed line ends where the note begins, so `end` is capped there and the note
    // itself is never looked up.
    const std::size_t end = std::min(starved.find('\n', start), note);
    const std::string line = starved.substr(start, end - start) + "\n";
    at = (whole + "\n").find(line, at);
    ASSERT_NE(at, std::string::npos) << line;
    start = end + 1;
  }
}

// The summary and the grant key carry the resolved parent folder, while the detail keeps the
// arguments as given, with ".." unresolved.
TEST_F(FsListTest, Preview) {
  auto preview = tool.assess(args_of(R"({"path":"..","depth":2})"), context);
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(preview->summary, "List " + tree.root().parent_path().native());
  EXPECT_TRUE(preview->assessment.outside_workspace);
  EXPECT_EQ(preview->assessment.grant_key, tree.root().parent_path().native());
  EXPECT_EQ(tolvar::base::json::to_json(preview->detail),
            R"({"kind":"generic","args":{"depth":2,"path":".."}})");
}

}  // namespace
