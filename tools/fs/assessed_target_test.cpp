#include "tools/fs/assessed_target.h"

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "tools/fs/fs_edit_tool.h"
#include "tools/fs/fs_list_tool.h"
#include "tools/fs/fs_read_tool.h"
#include "tools/fs/fs_search_tool.h"
#include "tools/fs/fs_test_support.h"
#include "tools/fs/fs_write_tool.h"

namespace {

using tolvar::testing::HasError;
using tolvar::tools::AssessedTarget;
using tolvar::tools::Tool;
using tolvar::tools::fs::resolve_for_invoke;
using tolvar::tools::fs::testing::args_of;
using tolvar::tools::fs::testing::context_with_roots;
using tolvar::tools::fs::testing::TempTree;
using tolvar::tools::fs::testing::text_of;

constexpr const char* kNotAssessed = "`path` was not assessed before the call; nothing was done";

TEST(ResolveForInvoke, HoldsTheInvocationToTheAssessedPath) {
  TempTree tree;
  tree.write("ws/a.txt", "a");
  const std::vector roots = {tree.at("ws")};

  auto same =
      resolve_for_invoke({.path = tree.at("ws/a.txt"), .outside_workspace = true}, roots, "sub/../a.txt");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->resolved.path, tree.at("ws/a.txt"));
  EXPECT_TRUE(same->resolved.inside);
  EXPECT_TRUE(same->assessed_outside);

  EXPECT_THAT(resolve_for_invoke({.path = tree.at("ws/b.txt")}, roots, "a.txt"),
              HasError("`path` resolved to " + tree.at("ws/b.txt").native() +
                       " when the call was assessed but now resolves to " + tree.at("ws/a.txt").native() +
                       "; nothing was done"));
  EXPECT_THAT(resolve_for_invoke({}, roots, "a.txt"), HasError(kNotAssessed));
}

// A call that comes without the target of its assessment touches nothing: every file tool refuses it,
// also where the path is plainly inside the workspace.
TEST(ResolveForInvoke, EveryFileToolRefusesACallWithoutItsAssessment) {
  TempTree tree;
  tree.write("ws/f.txt", "old\n");
  const auto context = context_with_roots({tree.at("ws")});
  struct Case {
    std::shared_ptr<Tool> tool;
    const char* args;
    const char* target;  // what the assessment resolves the path to, under the tree
  };
  const Case cases[] = {
      {std::make_shared<tolvar::tools::fs::FsReadTool>(), R"({"path":"f.txt"})", "ws/f.txt"},
      {std::make_shared<tolvar::tools::fs::FsListTool>(), R"({"path":""})", "ws"},
      {std::make_shared<tolvar::tools::fs::FsSearchTool>(), R"({"path":"","regex":"old"})", "ws"},
      {std::make_shared<tolvar::tools::fs::FsWriteTool>(),
       R"({"path":"f.txt","content":"new\n","mode":"overwrite"})", "ws/f.txt"},
      {std::make_shared<tolvar::tools::fs::FsWriteTool>(), R"({"path":"g.txt","content":"new\n"})",
       "ws/g.txt"},
      {std::make_shared<tolvar::tools::fs::FsEditTool>(), R"({"path":"f.txt","old":"old","new":"new"})",
       "ws/f.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const auto args = args_of(c.args);
    const auto output = c.tool->invoke(args, AssessedTarget{}, context, {});
    EXPECT_TRUE(output.is_error);
    EXPECT_EQ(text_of(output), kNotAssessed);
    // What the assessment would have handed over.
    auto preview = c.tool->assess(args, context);
    ASSERT_TRUE(preview.has_value());
    EXPECT_EQ(preview->target, (AssessedTarget{.path = tree.at(c.target), .outside_workspace = false}));
  }
  EXPECT_EQ(tree.read("ws/f.txt"), "old\n");
  EXPECT_FALSE(tree.exists("ws/g.txt"));
}

}  // namespace
