/*
 * Checks the refusal of control characters at two levels. The first test calls path_arg directly
 * with a table of paths and compares the returned text or the exact error. The second goes through
 * FileTool with each of the five definitions, calling assess and then invoke on a real folder
 * tree, and ends by reading the file outside the workspace to see that it is unchanged.
 */
#include "tools/fs/file_tool_args.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fs_test_support.h"
#include "testing/matchers.h"
#include "tools/fs/fs_edit_tool.h"
#include "tools/fs/fs_list_tool.h"
#include "tools/fs/fs_read_tool.h"
#include "tools/fs/fs_search_tool.h"
#include "tools/fs/fs_write_tool.h"

namespace {

using namespace std::string_literals;
using tolvar::base::json::Value;
using tolvar::testing::args_of;
using tolvar::testing::context_with_roots;
using tolvar::testing::HasError;
using tolvar::testing::IsOkAndHolds;
using tolvar::testing::TempTree;
using tolvar::testing::text_of;
using tolvar::tools::Tool;
using tolvar::tools::fs::FileTool;
using tolvar::tools::fs::path_arg;

// Takes a std::string, not a C string, so that a NUL inside the path reaches the JSON value.
Value with_path(std::string path) {
  Value args = Value::object();
  args["path"] = std::move(path);
  return args;
}

TEST(PathArg, RefusesControlCharactersBeforeAnythingResolvesThePath) {
  struct Case {
    std::string path;
    std::expected<std::string, std::string> result;
  };
  // An accepted path comes back as given, with its surrounding white space. A refusal names the
  // first control character left after trimming: "a\n\x01" reports U+000A, not U+0001. The NUL
  // case needs its s suffix, since a plain literal would end at the NUL and give "..", which holds
  // no control character.
  const Case cases[] = {
      {"src/main.rs", "src/main.rs"},
      {"caf\xC3\xA9 \x7F~", "caf\xC3\xA9 \x7F~"},  // DEL and anything above U+001F are names like others
      // White space around the path is trimmed when it is resolved; a blank path names the first root.
      {"\tsrc/main.rs\r\n", "\tsrc/main.rs\r\n"},
      {" \t\n", " \t\n"},
      {"..\0/x"s, std::unexpected("`path` must not contain control characters (found U+0000)")},
      {"a\nb", std::unexpected("`path` must not contain control characters (found U+000A)")},
      {"a\tb", std::unexpected("`path` must not contain control characters (found U+0009)")},
      {"a\n\x01", std::unexpected("`path` must not contain control characters (found U+000A)")},
      {"\x1F", std::unexpected("`path` must not contain control characters (found U+001F)")},
      {"\x1B[2Jx", std::unexpected("`path` must not contain control characters (found U+001B)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.path));
    // Kept in a variable because path_arg returns a view, which must not outlive the arguments it
    // reads.
    const Value args = with_path(c.path);
    auto got = path_arg(args);
    if (c.result)
      EXPECT_THAT(got, IsOkAndHolds(*c.result));
    else
      EXPECT_THAT(got, HasError(c.result.error()));
  }
  const Value not_a_string = args_of(R"({"path":7})");
  EXPECT_THAT(path_arg(not_a_string), HasError("missing `path`"));
}

// "..\u0000/x" reads as a name inside the workspace but the system stops at the NUL and sees "..": every
// file tool refuses it, in the assessment and again when invoked, and touches nothing outside.
TEST(PathArg, EveryFileToolRefusesAPathWithANul) {
  TempTree tree;
  tree.write("secret.txt", "outside\n");
  tree.mkdir("ws");
  const auto context = context_with_roots({tree.at("ws")});
  struct Case {
    const char* name;
    std::shared_ptr<Tool> tool;
    const char* args;
  };
  const Case cases[] = {
      {"fs_read", std::make_shared<FileTool>(tolvar::tools::fs::kFsRead),
       R"({"path":"..\u0000/secret.txt"})"},
      {"fs_list", std::make_shared<FileTool>(tolvar::tools::fs::kFsList), R"({"path":"..\u0000/"})"},
      {"fs_search", std::make_shared<FileTool>(tolvar::tools::fs::kFsSearch),
       R"({"path":"..\u0000/","regex":"outside"})"},
      {"fs_write", std::make_shared<FileTool>(tolvar::tools::fs::kFsWrite),
       R"({"path":"..\u0000/secret.txt","content":"x","mode":"overwrite"})"},
      {"fs_edit", std::make_shared<FileTool>(tolvar::tools::fs::kFsEdit),
       R"({"path":"..\u0000/secret.txt","old":"outside","new":"x"})"},
  };
  const std::string refused = "`path` must not contain control characters (found U+0000)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value args = args_of(c.args);
    EXPECT_THAT(c.tool->assess(args, context), HasError(refused));
    // The empty target would be refused as well, but invoke reads the path first, so the
    // control-character text is the one expected.
    const auto output = c.tool->invoke(args, {}, context, {});
    EXPECT_TRUE(output.is_error);
    EXPECT_EQ(text_of(output), refused);
  }
  EXPECT_EQ(tree.read("secret.txt"), "outside\n");
}

}  // namespace
