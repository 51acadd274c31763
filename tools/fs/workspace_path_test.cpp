/*
 * Checks how path texts from the model resolve against the workspace roots and how read and write
 * calls on the results are assessed. A fixture builds a workspace, two neighbouring folders and a
 * set of links in a temporary tree, and the resolution tests compare both the resolved path and
 * the inside flag with it. The later tests pass literal paths and hand-made ResolvedPath values,
 * so their expectations do not depend on that tree.
 */
#include "tools/fs/workspace_path.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fs_test_support.h"

namespace {

namespace fs = std::filesystem;
using tolvar::records::PermissionClass;
using tolvar::testing::TempTree;
using tolvar::tools::ToolAssessment;
using tolvar::tools::fs::ResolvedPath;

// T/ws is the workspace; T/outside and T/wsx lie beside it.
class WorkspacePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.write("ws/a.txt", "a");
    tree.write("ws/sub/b.txt", "b");
    tree.write("outside/secret.txt", "s");
    tree.write("wsx/c.txt", "c");
    tree.symlink("ws/link_in", tree.at("ws/sub"));
    tree.symlink("ws/link_out", tree.at("outside"));
    // A relative target is read from the folder that holds the link, so from T/ws this leads to
    // T/outside.
    tree.symlink("ws/link_out_relative", "../outside");
    // The target is never created; the link itself is what makes ws/dangling_in exist.
    tree.symlink("ws/dangling_in", "new_target.txt");
    tree.symlink("ws/dangling_out", tree.at("outside/missing.txt"));
    // Two hops, dangling_chain to dangling_out to outside/missing.txt, so resolving only one link
    // would still give a path inside the workspace.
    tree.symlink("ws/dangling_chain", "dangling_out");
    // The two links name each other, so following them never reaches a file.
    tree.symlink("ws/loop_a", "loop_b");
    tree.symlink("ws/loop_b", "loop_a");
    // This link lies beside ws, giving the workspace a second name that does not begin with the
    // text of T/ws.
    tree.symlink("ws_link", tree.at("ws"));
    // Results have their links resolved and are compared with tree.at, so the temporary folder's
    // own path has to be free of links for these tests to hold.
    roots = {tree.at("ws")};
  }

  TempTree tree;
  std::vector<fs::path> roots;
};

TEST_F(WorkspacePathTest, ResolvesTextsAgainstTheFirstRoot) {
  struct Case {
    std::string text;
    std::string expected;  // relative to the temporary folder; "" for the folder itself
    bool inside;
  };
  // The non-breaking and ideographic spaces show that trimming goes beyond ASCII white space. In
  // "link_out_relative/new/x.txt" only the link exists: it becomes T/outside and "new/x.txt" is
  // appended, giving T/outside/new/x.txt. "../wsx/c.txt" stays outside although its resolved text
  // begins with that of T/ws.
  const Case cases[] = {
      {"", "ws", true},
      {" \t\n", "ws", true},
      {"\u00a0 a.txt \u3000", "ws/a.txt", true},
      {"a.txt", "ws/a.txt", true},
      {"./sub//b.txt", "ws/sub/b.txt", true},
      {"sub/../a.txt", "ws/a.txt", true},
      {"sub/", "ws/sub", true},
      {"..", "", false},
      {"../x", "x", false},
      {"../wsx/c.txt", "wsx/c.txt", false},
      {"new/deep/f.txt", "ws/new/deep/f.txt", true},
      {"a.txt/under_a_file", "ws/a.txt/under_a_file", true},
      // Links are compared where they lead, the part that exists resolved, the rest appended.
      {"link_in/b.txt", "ws/sub/b.txt", true},
      {"link_in/new.txt", "ws/sub/new.txt", true},
      {"link_out/secret.txt", "outside/secret.txt", false},
      {"link_out_relative/new/x.txt", "outside/new/x.txt", false},
      // A link whose target is missing leads to that target: a file made through it would appear there.
      {"dangling_in", "ws/new_target.txt", true},
      {"dangling_out", "outside/missing.txt", false},
      {"dangling_chain", "outside/missing.txt", false},
      // ".." is applied to the text before any link is looked at.
      {"link_out/../a.txt", "ws/a.txt", true},
      // A loop cannot be resolved; it stays as written, and opening it fails later on.
      {"loop_a/x", "ws/loop_a/x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ResolvedPath got = tolvar::tools::fs::resolve_tool_path(roots, c.text);
    EXPECT_EQ(got.path, c.expected.empty() ? tree.root() : tree.at(c.expected));
    EXPECT_EQ(got.inside, c.inside);
  }
}

TEST_F(WorkspacePathTest, AbsoluteTextsIgnoreTheRoots) {
  EXPECT_EQ(tolvar::tools::fs::resolve_tool_path(roots, tree.at("ws/sub/../a.txt").native()),
            (ResolvedPath{tree.at("ws/a.txt"), true}));
  EXPECT_EQ(tolvar::tools::fs::resolve_tool_path(roots, tree.at("wsx/c.txt").native()),
            (ResolvedPath{tree.at("wsx/c.txt"), false}));
  // As written this path is not below T/ws; it is inside only because the flag is decided after
  // the link is resolved.
  EXPECT_EQ(tolvar::tools::fs::resolve_tool_path(roots, tree.at("ws_link/a.txt").native()),
            (ResolvedPath{tree.at("ws/a.txt"), true}));
  EXPECT_EQ(tolvar::tools::fs::resolve_tool_path(roots, "/../../"), (ResolvedPath{"/", false}));
}

TEST_F(WorkspacePathTest, RootsAreCanonicalisedWhenTheyExist) {
  // The link becomes its target, and the second entry loses its ".." and its trailing slash. The
  // last two do not exist and come back untouched, the relative one still relative.
  const std::vector<std::string> settings = {tree.at("ws_link").native(), tree.at("ws/../wsx/").native(),
                                             tree.at("missing").native(), "relative/missing"};
  EXPECT_THAT(tolvar::tools::fs::absolutize_roots(settings),
              ::testing::ElementsAre(tree.at("ws"), tree.at("wsx"), tree.at("missing"), "relative/missing"));
}

TEST_F(WorkspacePathTest, AMissingRootStillCoversPathsBelowIt) {
  // Without links on the way a missing root and the paths below it have the same form.
  const std::vector<fs::path> missing = {tree.at("missing")};
  EXPECT_EQ(tolvar::tools::fs::resolve_tool_path(missing, "a/b.txt"),
            (ResolvedPath{tree.at("missing/a/b.txt"), true}));
}

TEST_F(WorkspacePathTest, LaterRootsCoverPathsToo) {
  const std::vector<fs::path> two = {tree.at("ws"), tree.at("outside")};
  // The text is joined to the first root, but the link leads to T/outside, which the second root
  // covers.
  EXPECT_EQ(tolvar::tools::fs::resolve_tool_path(two, "link_out/secret.txt"),
            (ResolvedPath{tree.at("outside/secret.txt"), true}));
}

TEST_F(WorkspacePathTest, WithoutRootsRelativeTextsResolveAgainstTheCurrentFolderAndAreOutside) {
  std::error_code error;
  // One check covers both calls: if current_path fails it yields an empty path, which canonical
  // cannot resolve either.
  const fs::path cwd = fs::canonical(fs::current_path(error), error);
  ASSERT_FALSE(error);
  const ResolvedPath got = tolvar::tools::fs::resolve_tool_path({}, "some/new/file.txt");
  EXPECT_EQ(got.path, cwd / "some/new/file.txt");
  // With no roots nothing can be inside, not even the current folder.
  EXPECT_FALSE(got.inside);
  EXPECT_EQ(tolvar::tools::fs::resolve_tool_path({}, ""), (ResolvedPath{cwd, false}));
}

TEST(LiesUnder, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool under;
  };
  // The root "/ws/" ends in an empty component when a path is iterated, yet it must still cover
  // "/ws/a". "/" covers any absolute path, while "rel/a" lacks the leading "/" component that
  // "/rel" has. Letter case counts, so "/WS/a" is not under "/ws".
  const Case cases[] = {
      {"/ws", "/ws", true}, {"/ws/a", "/ws", true},  {"/wsx", "/ws", false},
      {"/w", "/ws", false}, {"/ws/a", "/ws/", true}, {"/anything", "/", true},
      {"/", "/ws", false},  {"/WS/a", "/ws", false}, {"rel/a", "/rel", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " under " + c.root);
    const std::vector<fs::path> roots = {c.root};
    EXPECT_EQ(tolvar::tools::fs::lies_under(c.path, roots), c.under);
  }
}

TEST(PathText, ShowsBytesThatAreNotUtf8AsReplacementCharacters) {
  // C3 A9 is a well-formed two-byte sequence and stays. FF cannot occur in UTF-8 and becomes EF BF
  // BD, the encoding of U+FFFD.
  EXPECT_EQ(tolvar::tools::fs::path_text("/ws/caf\xC3\xA9/x\xFFy"), "/ws/caf\xC3\xA9/x\xEF\xBF\xBDy");
}

TEST(FileToolAssessment, ReadPaths) {
  ToolAssessment inside = tolvar::tools::fs::assess_read_path("fs_read", {"/ws/a.txt", true});
  EXPECT_EQ(inside.tool, "fs_read");
  EXPECT_EQ(inside.grant_key, "/ws/a.txt");
  EXPECT_FALSE(inside.outside_workspace);
  EXPECT_EQ(inside.permission_class, PermissionClass::ReadOnly);
  EXPECT_EQ(inside.hard_guard, std::nullopt);
  EXPECT_EQ(inside.host, std::nullopt);
  EXPECT_EQ(inside.qualifier, std::nullopt);
  EXPECT_EQ(inside.ask_reason, std::nullopt);

  ToolAssessment outside = tolvar::tools::fs::assess_read_path("fs_list", {"/etc", false});
  EXPECT_TRUE(outside.outside_workspace);
  // Reading outside the roots sets the flag alone; the hard-guard reason is kept for writes.
  EXPECT_EQ(outside.hard_guard, std::nullopt);
}

TEST(FileToolAssessment, WriteTargetsAreGrantedByFolder) {
  struct Case {
    ResolvedPath resolved;
    std::optional<std::string> grant_key;
    std::optional<std::string> hard_guard;
    // Rows that give no count stand for an ordinary file with one name.
    std::uint64_t hard_links = 1;
  };
  // "/a.txt" has the parent "/", and the slash added to it makes the key "//". In the last row the
  // path is already outside, so the plain outside reason wins over the one about its 3 hard links.
  const Case cases[] = {
      {{"/ws/a.txt", true}, "/ws/", std::nullopt},
      {{"/ws/new.txt", true}, "/ws/", std::nullopt, 0},
      {{"/ws/sub/b.txt", true}, "/ws/sub/", std::nullopt},
      {{"/etc/passwd", false}, "/etc/", "write outside the workspace roots: /etc/passwd"},
      {{"/a.txt", false}, "//", "write outside the workspace roots: /a.txt"},
      {{"/", false}, std::nullopt, "write outside the workspace roots: /"},
      // A second name may be an outside file linked in: the write is asked about as one outside.
      {{"/ws/a.txt", true},
       "/ws/",
       "write to a file with 2 hard links, which may lie outside the workspace roots: /ws/a.txt",
       2},
      {{"/etc/passwd", false}, "/etc/", "write outside the workspace roots: /etc/passwd", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resolved.path);
    ToolAssessment got = tolvar::tools::fs::check_write_target("fs_write", c.resolved, c.hard_links);
    EXPECT_EQ(got.tool, "fs_write");
    EXPECT_EQ(got.permission_class, PermissionClass::Write);
    EXPECT_EQ(got.grant_key, c.grant_key);
    EXPECT_EQ(got.hard_guard, c.hard_guard);
    // Either cause sets the flag: "/ws/a.txt" with 2 links counts as outside although the path is
    // inside, while 0 or 1 links leave the path to decide.
    EXPECT_EQ(got.outside_workspace, !c.resolved.inside || c.hard_links > 1);
    EXPECT_EQ(got.host, std::nullopt);
  }
}

}  // namespace
