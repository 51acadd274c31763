/*
 * Checks how the shell, time limit, command and working directory of a call are read, without
 * starting a process. Most tests run a table in which a row holds either the expected value or,
 * where that optional is empty, the exact error text. The folder tests work on real directories in
 * a temporary tree, because paths are resolved against the file system.
 */
#include "tools/shell/shell_args.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "testing/fs_test_support.h"
#include "testing/matchers.h"

namespace {

namespace shell = tolvar::tools::shell;
using shell::ShellKind;
using tolvar::testing::args_of;
using tolvar::testing::HasError;
using tolvar::testing::IsOkAndHolds;
using tolvar::testing::TempTree;

TEST(ParseShellKind, LinuxOffersBashAndSh) {
  struct Case {
    // No value stands for an argument that is absent, as opposed to one that is present but blank;
    // both must give the default.
    std::optional<std::string_view> shell;
    std::optional<ShellKind> kind;
    std::string_view error;
  };
  // The error texts hold the name after lower-casing, so "FISH" is expected back as `fish`.
  const Case cases[] = {
      {std::nullopt, ShellKind::Sh, ""},
      {"", ShellKind::Sh, ""},
      {" \t", ShellKind::Sh, ""},
      {"default", ShellKind::Sh, ""},
      {" DEFAULT ", ShellKind::Sh, ""},
      {"bash", ShellKind::Bash, ""},
      {"Bash", ShellKind::Bash, ""},
      {"sh", ShellKind::Sh, ""},
      {"powershell", std::nullopt, "shell `powershell` is not available on linux"},
      {"PowerShell", std::nullopt, "shell `powershell` is not available on linux"},
      {"pwsh", std::nullopt, "shell `pwsh` is not available on linux"},
      {" cmd ", std::nullopt, "shell `cmd` is not available on linux"},
      {"zsh", std::nullopt, "unknown shell `zsh`"},
      {"FISH", std::nullopt, "unknown shell `fish`"},
  };
  for (const Case& c : cases) {
    // An absent shell gets its own label, so a failure in that row is not mistaken for the row
    // with the empty string.
    SCOPED_TRACE(c.shell.value_or("<none>"));
    // "default" stands for what the caller found on PATH; Sh here, so it is told from an explicit bash.
    auto kind = shell::parse_shell_kind(c.shell, ShellKind::Sh);
    if (c.kind)
      EXPECT_THAT(kind, IsOkAndHolds(*c.kind));
    else
      EXPECT_THAT(kind, HasError(std::string(c.error)));
  }
  // In the table the default is Sh throughout, so it could not tell a default that is passed
  // through from a fixed Sh. A second default kind settles that.
  EXPECT_THAT(shell::parse_shell_kind("default", ShellKind::BashNoProfile),
              IsOkAndHolds(ShellKind::BashNoProfile));
  // Asking for bash by name gives the login shell even where the default is the bash without
  // profile.
  EXPECT_THAT(shell::parse_shell_kind("bash", ShellKind::BashNoProfile), IsOkAndHolds(ShellKind::Bash));
}

// Settings out of range are clamped silently, while a number out of range in the call is an error.
// With a maximum of 5000 the cap becomes 600, so asking for 601 fails and the message names 600,
// not 5000.
TEST(ResolveTimeout, ClampsTheSettingsAndChecksTheCall) {
  struct Case {
    const char* name;
    std::uint64_t default_s;
    std::uint64_t max_s;
    // JSON text, parsed anew for each row by args_of.
    const char* args;
    std::optional<std::uint64_t> limit;
    std::string_view error;
  };
  // The rows with a maximum of 0 show both sides of a cap of 1: the default of 60 is cut to 1, but
  // a call asking for 2 is refused.
  const Case cases[] = {
      {"defaults", 60, 600, "{}", 60, ""},
      {"asked", 60, 600, R"({"timeout_s":5})", 5, ""},
      {"at the cap", 60, 600, R"({"timeout_s":600})", 600, ""},
      {"above the cap", 60, 600, R"({"timeout_s":601})", std::nullopt, "`timeout_s` must be ≤ 600"},
      {"zero", 60, 600, R"({"timeout_s":0})", std::nullopt, "`timeout_s` must be ≥ 1"},
      {"max 0 caps at 1", 60, 0, "{}", 1, ""},
      {"max 0 refuses 2", 60, 0, R"({"timeout_s":2})", std::nullopt, "`timeout_s` must be ≤ 1"},
      {"max 5000 caps at 600", 60, 5000, R"({"timeout_s":601})", std::nullopt, "`timeout_s` must be ≤ 600"},
      {"default above max", 900, 300, "{}", 300, ""},
      {"default 0", 0, 600, "{}", 1, ""},
      // Forms the schema refuses count as absent here.
      {"a fraction", 60, 600, R"({"timeout_s":5.0})", 60, ""},
      {"negative", 60, 600, R"({"timeout_s":-5})", 60, ""},
      {"a string", 60, 600, R"({"timeout_s":"5"})", 60, ""},
      {"not an object", 60, 600, "[]", 60, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The parsed arguments may be a temporary here because the result holds a number or its own
    // string, nothing that points into them.
    auto limit = shell::resolve_timeout(c.default_s, c.max_s, args_of(c.args));
    if (c.limit)
      EXPECT_THAT(limit, IsOkAndHolds(*c.limit));
    else
      EXPECT_THAT(limit, HasError(std::string(c.error)));
  }
}

TEST(CommandArg, TrimsAndRefusesWhatCannotRun) {
  struct Case {
    const char* args;
    std::optional<std::string_view> command;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"command":"  ls -la \n"})", "ls -la", ""},
      {R"({"command":"echo a\nsleep 1"})", "echo a\nsleep 1", ""},
      {R"({"command":" \n\t\r "})", std::nullopt, "`command` must not be empty"},
      {R"({"command":""})", std::nullopt, "`command` must not be empty"},
      {R"({"command":5})", std::nullopt, "`command` must not be empty"},
      {R"({})", std::nullopt, "`command` must not be empty"},
      {R"("ls")", std::nullopt, "`command` must not be empty"},
      // The interpreter would only get "echo hi": the rest was shown to the user but would not run.
      {R"({"command":"echo hi\u0000rm -rf ~"})", std::nullopt, "`command` must not contain NUL (U+0000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // The arguments need a name of their own: command_arg returns a view, and a temporary would be
    // gone before the check below reads it.
    const auto args = args_of(c.args);
    auto command = shell::command_arg(args);
    if (c.command)
      EXPECT_THAT(command, IsOkAndHolds(*c.command));
    else
      EXPECT_THAT(command, HasError(std::string(c.error)));
  }
}

// The rows go through the order of choice: the call's `cwd`, then the setting, then the first
// root, then the current directory.
TEST(ResolveShellCwd, ChoosesTheCallsTheSettingsTheRootOrTheCurrentFolder) {
  TempTree tree;
  // Paths are compared by their text, not by the directory they lead to, so these must have the
  // same form as the resolved paths.
  const std::filesystem::path root = tree.mkdir("ws");
  const std::filesystem::path other = tree.mkdir("other");
  tree.mkdir("ws/sub");
  std::error_code error;
  const std::filesystem::path current = std::filesystem::current_path(error);
  // The last row expects this directory, so without it the test stops here.
  ASSERT_FALSE(error);

  struct Case {
    const char* name;
    const char* args;
    std::optional<std::string> default_cwd;
    std::vector<std::filesystem::path> roots;
    // The comparison covers the path and the `outside` flag, so a right path with a wrong flag
    // fails too.
    shell::ShellCwd cwd;
  };
  // "../other" starts from the root "ws" and lands in its sibling, which is outside because that
  // row lists only "ws" as a root. "/nowhere/../x" must come back with its ".." intact, since the
  // setting is not resolved.
  const Case cases[] = {
      {"a dot is the root", R"({"cwd":"."})", std::nullopt, {root}, {root, false}},
      {"relative to the root", R"({"cwd":" sub "})", std::nullopt, {root}, {root / "sub", false}},
      {"outside the roots", R"({"cwd":"../other"})", std::nullopt, {root}, {other, true}},
      {"the first root", R"({})", std::nullopt, {root, other}, {root, false}},
      {"a blank cwd is none", R"({"cwd":"  "})", std::nullopt, {root}, {root, false}},
      {"the setting, as written", R"({})", "/nowhere/../x", {root}, {"/nowhere/../x", false}},
      {"a blank setting is none", R"({})", " ", {root}, {root, false}},
      {"the call's cwd beats the setting", R"({"cwd":"sub"})", "/nowhere", {root}, {root / "sub", false}},
      {"no roots: the current folder", R"({})", std::nullopt, {}, {current, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the default directory is set; resolve_shell_cwd reads nothing else from the settings.
    const tolvar::records::ShellConfig config{.default_cwd = c.default_cwd};
    EXPECT_THAT(shell::resolve_shell_cwd(config, args_of(c.args), c.roots), IsOkAndHolds(c.cwd));
  }
}

// The system reads a path only up to a NUL: "ws/..\u0000" would be judged inside the root and run in
// its parent.
TEST(ResolveShellCwd, RefusesControlCharacters) {
  TempTree tree;
  const std::vector<std::filesystem::path> roots = {tree.mkdir("ws")};
  // The NUL is the last character, so this also shows that trimming leaves it in place for the
  // check to find.
  EXPECT_THAT(shell::resolve_shell_cwd({}, args_of(R"({"cwd":"sub/..\u0000"})"), roots),
              HasError("`cwd` must not contain control characters (found U+0000)"));
  // U+001F is the highest refused value and U+0000 above the lowest, so the two cases mark both
  // ends of the range.
  EXPECT_THAT(shell::resolve_shell_cwd({}, args_of(R"({"cwd":"a\u001fb"})"), roots),
              HasError("`cwd` must not contain control characters (found U+001F)"));
  // White space around the path is trimmed, a line feed included.
  EXPECT_THAT(shell::resolve_shell_cwd({}, args_of(R"({"cwd":"\n.\n"})"), roots),
              IsOkAndHolds(shell::ShellCwd{roots.front(), false}));
}

}  // namespace
