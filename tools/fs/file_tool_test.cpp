#include "tools/fs/file_tool.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/fs_test_support.h"
#include "tools/fs/fs_edit_tool.h"
#include "tools/fs/fs_list_tool.h"
#include "tools/fs/fs_read_tool.h"
#include "tools/fs/fs_search_tool.h"
#include "tools/fs/fs_write_tool.h"

namespace {

using tolvar::testing::args_of;
using tolvar::testing::context_with_roots;
using tolvar::testing::TempTree;
using tolvar::testing::text_of;
using tolvar::tools::AssessedTarget;
using tolvar::tools::fs::FileTool;
using tolvar::tools::fs::FileToolDefinition;
using tolvar::tools::fs::kFsEdit;
using tolvar::tools::fs::kFsList;
using tolvar::tools::fs::kFsRead;
using tolvar::tools::fs::kFsSearch;
using tolvar::tools::fs::kFsWrite;

// A call that comes without the target of its assessment touches nothing: every file tool refuses it,
// also where the path is plainly inside the workspace.
TEST(FileTool, RefusesACallWithoutItsAssessment) {
  TempTree tree;
  tree.write("ws/f.txt", "old\n");
  const auto context = context_with_roots({tree.at("ws")});
  struct Case {
    const FileToolDefinition& tool;
    const char* args;
    const char* target;  // what the assessment resolves the path to, under the tree
  };
  const Case cases[] = {
      {kFsRead, R"({"path":"f.txt"})", "ws/f.txt"},
      {kFsList, R"({"path":""})", "ws"},
      {kFsSearch, R"({"path":"","regex":"old"})", "ws"},
      {kFsWrite, R"({"path":"f.txt","content":"new\n","mode":"overwrite"})", "ws/f.txt"},
      {kFsWrite, R"({"path":"g.txt","content":"new\n"})", "ws/g.txt"},
      {kFsEdit, R"({"path":"f.txt","old":"old","new":"new"})", "ws/f.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const FileTool tool(c.tool);
    const auto args = args_of(c.args);
    const auto output = tool.invoke(args, AssessedTarget{}, context, {});
    EXPECT_TRUE(output.is_error);
    EXPECT_EQ(text_of(output), "`path` was not assessed before the call; nothing was done");
    // What the assessment would have handed over.
    auto preview = tool.assess(args, context);
    ASSERT_TRUE(preview.has_value());
    EXPECT_EQ(preview->target, (AssessedTarget{.path = tree.at(c.target), .outside_workspace = false}));
  }
  EXPECT_EQ(tree.read("ws/f.txt"), "old\n");
  EXPECT_FALSE(tree.exists("ws/g.txt"));
}

}  // namespace
