/*
 * Checks everything the tool answers before a command runs: its schema, the argument checker's
 * verdicts on that schema, the time limit and the approval preview. Most tests walk a table of
 * cases, with SCOPED_TRACE naming the row that failed. The preview tests share a fixture with a
 * temporary workspace, a folder beside it and a fixed USER, so the expected texts do not depend on
 * the machine. `invoke` is not called, so even the destructive command in one of the tests is only
 * described.
 */
#include "tools/shell/shell_tool.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "records/approval.h"
#include "testing/fs_test_support.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"
#include "tools/argument_checker.h"

namespace {

namespace json = tolvar::base::json;
namespace shell = tolvar::tools::shell;
namespace detail = tolvar::records::approval_detail;
using tolvar::testing::args_of;
using tolvar::testing::context_with_roots;
using tolvar::testing::HasError;
using tolvar::testing::ScopedEnv;
using tolvar::testing::TempTree;

// Compared as text, so key order and spacing count: the keys come out sorted by name, not in the
// order `spec` sets them.
constexpr std::string_view kDefaultSchema =
    R"({"additionalProperties":false,"properties":{"command":{"description":"The command line to run.",)"
    R"("type":"string"},"cwd":{"description":"Working directory (default: the first workspace root).",)"
    R"("type":"string"},"shell":{"enum":["default","bash","sh"],"type":"string"},"timeout_s":)"
    R"({"description":"Timeout in seconds (default 60).","maximum":600,"minimum":1,"type":"integer"}},)"
    R"("required":["command"],"type":"object"})";

TEST(ShellToolSpec, OffersTheCommandWithItsLimits) {
  const tolvar::records::ToolSpec spec = shell::ShellTool({}).spec();
  EXPECT_EQ(spec.name, "shell_exec");
  // Spelled out rather than taken from kShellDescription, since a comparison with the constant
  // would hold whatever its text became.
  EXPECT_EQ(
      spec.description,
      "Run a shell command on the user's computer (Linux: bash without profile or rc files by default, "
      "shell=\"bash\" for a login shell, or shell=\"sh\"). stdin is closed; output is capped (head + "
      "tail). The whole process tree is killed on timeout, on stop, and when the command returns "
      "(background processes do not survive). Secrets are removed from the environment. The user approves "
      "each call unless they allowed the exact command.");
  EXPECT_EQ(json::to_json(spec.parameters), kDefaultSchema);
}

TEST(ShellToolSpec, TheTimeLimitFollowsTheSettings) {
  struct Case {
    std::uint64_t default_s;
    std::uint64_t max_s;
    std::uint64_t maximum;
    const char* description;
  };
  // The maximum is brought into 1 to 600 first, then the default into 1 to that maximum. With 60 /
  // 0 the maximum rises to 1 and pulls the default down to 1; with 900 / 300 the maximum stands
  // and the default drops to 300.
  const Case cases[] = {
      {60, 0, 1, "Timeout in seconds (default 1)."},
      {60, 5000, 600, "Timeout in seconds (default 60)."},
      {900, 300, 300, "Timeout in seconds (default 300)."},
      {0, 600, 600, "Timeout in seconds (default 1)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.default_s << " / " << c.max_s);
    const auto spec = shell::ShellTool({.default_timeout_s = c.default_s, .max_timeout_s = c.max_s}).spec();
    const json::Value& timeout = spec.parameters["properties"]["timeout_s"];
    EXPECT_EQ(timeout["maximum"], c.maximum);
    EXPECT_EQ(timeout["description"], c.description);
  }
}

TEST(ShellToolSpec, TheCheckerHoldsCallsToTheSchema) {
  struct Case {
    const char* args;
    std::optional<std::string_view> error;
  };
  // A null counts as a missing argument, and 5.0 is no integer although its value is whole. 0 and
  // 601 lie just outside the range, while the accepted 600 shows that the upper bound is
  // inclusive.
  const Case cases[] = {
      {R"({"command":"ls"})", std::nullopt},
      {R"({"command":"ls","cwd":"a","timeout_s":600,"shell":"sh"})", std::nullopt},
      {R"({"command":null})", "missing required argument `command`"},
      {R"({"command":"ls","user":"root"})", "unknown argument `user`"},
      {R"({"command":"ls","timeout_s":5.0})", "argument `timeout_s` must be of type integer"},
      {R"({"command":"ls","timeout_s":0})", "argument `timeout_s` must be ≥ 1"},
      {R"({"command":"ls","timeout_s":601})", "argument `timeout_s` must be ≤ 600"},
      {R"({"command":"ls","shell":"powershell"})",
       R"(argument `shell` must be one of ["default","bash","sh"])"},
      // Names sort command, cwd, shell: the first bad one is reported.
      {R"({"command":"ls","cwd":5,"shell":"zsh"})", "argument `cwd` must be of type string"},
  };
  const json::Value schema = shell::ShellTool({}).spec().parameters;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto checked = tolvar::tools::validate_tool_args(schema, args_of(c.args));
    // gtest evaluates the streamed `error()` only when the expectation fails. That matters,
    // because calling it on an expected that holds a value is undefined behaviour.
    if (c.error)
      EXPECT_THAT(checked, HasError(std::string(*c.error)));
    else
      EXPECT_TRUE(checked.has_value()) << checked.error();
  }
}

TEST(ShellToolTimeout, IsTheCallsLimitPlusFifteenSeconds) {
  using std::chrono::seconds;
  const shell::ShellTool tool({});
  // The default of 60 s gives 60 + 15 = 75, and an explicit 5 gives 20. A refused 0 gives no limit
  // at all, not a bare 15. A maximum of 0 is raised to 1 and lowers the default to 1, hence 16.
  EXPECT_EQ(tool.timeout(args_of(R"({"command":"ls"})")), seconds(75));
  EXPECT_EQ(tool.timeout(args_of(R"({"command":"ls","timeout_s":5})")), seconds(20));
  EXPECT_EQ(tool.timeout(args_of(R"({"command":"ls","timeout_s":0})")), std::nullopt);
  EXPECT_EQ(shell::ShellTool({.max_timeout_s = 0}).timeout(args_of(R"({"command":"ls"})")), seconds(16));
}

// `other` lies beside `root`, not in it, so `../other` leaves the workspace while `sub` stays
// inside. USER is fixed because the preview reports it as the account the command runs as.
class ShellToolAssess : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tree.mkdir("ws");
    other = tree.mkdir("other");
    tree.mkdir("ws/sub");
  }

  TempTree tree;
  std::filesystem::path root;
  std::filesystem::path other;
  ScopedEnv user{"USER", "me"};
};

TEST_F(ShellToolAssess, DescribesTheCallForTheApproval) {
  const std::string root_text = root.native();
  const std::string long_line(130, 'x');
  const std::string line_120(120, 'y');
  std::string accents;
  // 121 characters of two bytes make 242 bytes, so the cut after 120 characters falls at byte 240,
  // which the expected summary uses.
  for (int i = 0; i < 121; ++i)
    accents += "\xC3\xA9";
  struct Case {
    const char* name;
    std::string args;
    std::string summary;
    std::string command;
    std::string cwd;
    std::uint64_t timeout_s;
  };
  // The escapes inside the raw strings are JSON's, so the parser turns them into real line breaks.
  // Outer blanks are trimmed from the command itself, but inner line breaks stay in it, CR
  // included; only the summary stops at the first line and drops the CR.
  const Case cases[] = {
      {"trimmed", R"({"command":"  ls -la \n","shell":"sh"})", "Run `ls -la` in " + root_text, "ls -la",
       root_text, 60},
      {"two lines", R"({"command":"echo hi\nrm x","shell":"sh"})", "Run `echo hi …` in " + root_text,
       "echo hi\nrm x", root_text, 60},
      {"a line ending in CR LF", R"({"command":"echo a\r\nb","shell":"sh"})",
       "Run `echo a …` in " + root_text, "echo a\r\nb", root_text, 60},
      {"130 characters", R"({"command":")" + long_line + R"(","shell":"sh"})",
       "Run `" + long_line.substr(0, 120) + " …` in " + root_text, long_line, root_text, 60},
      {"exactly 120 characters", R"({"command":")" + line_120 + R"(","shell":"sh"})",
       "Run `" + line_120 + "` in " + root_text, line_120, root_text, 60},
      // Characters are counted, not bytes.
      {"121 characters of two bytes", R"({"command":")" + accents + R"(","shell":"sh"})",
       "Run `" + accents.substr(0, 240) + " …` in " + root_text, accents, root_text, 60},
      {"in a folder of the root", R"({"command":"make","cwd":"sub","timeout_s":5,"shell":"sh"})",
       "Run `make` in " + root_text + "/sub", "make", root_text + "/sub", 5},
  };
  const auto context = context_with_roots({root});
  const shell::ShellTool tool({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto preview = tool.assess(args_of(c.args), context);
    ASSERT_TRUE(preview.has_value()) << preview.error();
    EXPECT_EQ(preview->summary, c.summary);
    // The expected Command is wrapped in the variant, so a preview that holds another alternative
    // fails here too.
    EXPECT_EQ(
        preview->detail,
        tolvar::records::ApprovalDetail(detail::Command{
            .command = c.command, .cwd = c.cwd, .timeout_s = c.timeout_s, .runs_as = "me", .shell = "sh"}));
    EXPECT_EQ(preview->assessment.grant_key, c.command);
  }
}

TEST_F(ShellToolAssess, ClassifiesTheCall) {
  const shell::ShellTool tool({});
  const auto context = context_with_roots({root});
  // A hard-guard match is a field of a successful preview, not an error, so `assess` still returns
  // a value. The blanks around the command are gone from the grant key, and the guard row is found
  // despite them.
  auto preview = tool.assess(args_of(R"({"command":" rm -rf / ","cwd":"../other","shell":"bash"})"), context);
  ASSERT_TRUE(preview.has_value()) << preview.error();
  // Fields that `assess` leaves unset, such as `host`, must appear as null rather than be dropped.
  EXPECT_EQ(
      json::to_json(preview->assessment),
      R"({"tool":"shell_exec","hard_guard":"recursive delete of / or ~","host":null,"grant_key":"rm -rf /",)"
      R"("qualifier":null,"ask_reason":null,"outside_workspace":true,"class":"execute"})");
  EXPECT_EQ(preview->summary, "Run `rm -rf /` in " + other.native());
  // The working directory travels with the call, for the invocation to hold to.
  EXPECT_EQ(preview->target, (tolvar::tools::AssessedTarget{.path = other, .outside_workspace = true}));
  EXPECT_EQ(std::get<detail::Command>(preview->detail).shell, "bash");
}

TEST_F(ShellToolAssess, TheSettingsFolderIsShownAsWrittenAndNeverOutside) {
  // This folder comes from the settings, not from the call: the `..` in it is kept, and it is not
  // flagged although it is outside the root. In the test above, `../other` came with the call and
  // was both resolved and flagged.
  const shell::ShellTool tool({.default_cwd = "/var/../tmp"});
  auto preview = tool.assess(args_of(R"({"command":"ls","shell":"sh"})"), context_with_roots({root}));
  ASSERT_TRUE(preview.has_value()) << preview.error();
  EXPECT_EQ(preview->summary, "Run `ls` in /var/../tmp");
  EXPECT_FALSE(preview->assessment.outside_workspace);
}

TEST_F(ShellToolAssess, WithoutRootsTheCurrentFolderIsNotOutside) {
  std::error_code error;
  // The error_code overload returns an empty path on failure instead of throwing.
  const std::filesystem::path current = std::filesystem::current_path(error);
  auto preview =
      shell::ShellTool({}).assess(args_of(R"({"command":"ls","shell":"sh"})"), context_with_roots({}));
  ASSERT_TRUE(preview.has_value()) << preview.error();
  EXPECT_EQ(std::get<detail::Command>(preview->detail).cwd, current.native());
  EXPECT_FALSE(preview->assessment.outside_workspace);
}

TEST_F(ShellToolAssess, RunsAsTheUser) {
  struct Case {
    const char* name;
    std::optional<std::string> user;
    std::optional<std::string> username;
    std::optional<std::string> runs_as;
  };
  // The byte 0xFF cannot occur in UTF-8, so that USER is passed over just like an unset one. The
  // first row sets both variables to show that USER wins.
  const Case cases[] = {
      {"USER", "me", "other", "me"},
      {"USERNAME when USER is unset", std::nullopt, "someone", "someone"},
      {"USERNAME when USER is not UTF-8", "\xff", "someone", "someone"},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shadows the fixture's `user` and lives for one row only, so each row sets up both variables
    // afresh.
    ScopedEnv user("USER", c.user);
    ScopedEnv username("USERNAME", c.username);
    auto preview = shell::ShellTool({}).assess(args_of(R"({"command":"ls"})"), context_with_roots({root}));
    ASSERT_TRUE(preview.has_value()) << preview.error();
    EXPECT_EQ(std::get<detail::Command>(preview->detail).runs_as, c.runs_as);
  }
}

TEST_F(ShellToolAssess, RefusesWhatCannotRun) {
  struct Case {
    const char* args;
    const char* error;
  };
  // These arguments reach `assess` without the schema check, so it has to refuse by itself what
  // the checker would also stop, such as 601 or a shell outside the enum. `cmd` is a shell it
  // knows but cannot offer on Linux, `fish` one it does not know, hence the two texts. The blank
  // command is empty once trimmed, and the JSON escape in the last row becomes a real NUL.
  const Case cases[] = {
      {R"({"command":" \n "})", "`command` must not be empty"},
      {R"({"command":"ls","shell":"cmd"})", "shell `cmd` is not available on linux"},
      {R"({"command":"ls","shell":"fish"})", "unknown shell `fish`"},
      {R"({"command":"ls","timeout_s":601})", "`timeout_s` must be ≤ 600"},
      {R"({"command":"ls","cwd":"..\u0000"})", "`cwd` must not contain control characters (found U+0000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_THAT(shell::ShellTool({}).assess(args_of(c.args), context_with_roots({root})),
                HasError(std::string(c.error)));
  }
}

}  // namespace
