/*
 * Checks the command line built for each interpreter and the two PATH searches. The searches run
 * against a small tree of real files with set permissions, and the tests change PATH or the
 * current directory of the test process where the code reads them. No interpreter is started.
 */
#include "tools/shell/shell_command.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "testing/fs_test_support.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"

namespace {

namespace shell = tolvar::tools::shell;
using tolvar::testing::HasError;
using tolvar::testing::IsOkAndHolds;
using tolvar::testing::ScopedEnv;
using tolvar::testing::TempTree;

TEST(BuildShellCommand, GivesEachInterpreterItsSwitch) {
  EXPECT_EQ(
      shell::build_shell_command(shell::ShellKind::BashNoProfile, "cd /tmp && ls"),
      (shell::ShellCommandLine{.program = "bash", .args = {"--noprofile", "--norc", "-c", "cd /tmp && ls"}}));
  // The quotes, the variable and the pipe must arrive unchanged, as they are for the interpreter
  // to read.
  EXPECT_EQ(shell::build_shell_command(shell::ShellKind::Bash, "echo \"$HOME\" | wc -c"),
            (shell::ShellCommandLine{.program = "bash", .args = {"-lc", "echo \"$HOME\" | wc -c"}}));
  EXPECT_EQ(shell::build_shell_command(shell::ShellKind::Sh, "a && b; c"),
            (shell::ShellCommandLine{.program = "sh", .args = {"-c", "a && b; c"}}));
}

// A folder with an executable "tool", a file "plain" that may not be executed and a folder named "dir".
class PathFolders : public ::testing::Test {
 protected:
  // The modes are set explicitly so that they do not depend on the umask. Each test gets its own
  // fixture object and so its own tree, which lets one test add links to "empty" without
  // disturbing another.
  void SetUp() override {
    bin = tree.mkdir("bin");
    ::chmod(tree.write("bin/tool", "#!/bin/sh\n").c_str(), 0755);
    ::chmod(tree.write("bin/plain", "x").c_str(), 0644);
    tree.mkdir("bin/dir");
    tree.mkdir("empty");
  }

  TempTree tree;
  std::filesystem::path bin;
};

TEST_F(PathFolders, FindOnPathLooksForExecutableFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> path;
    const char* program;
    bool found;
  };
  const std::string bin_text = bin.native();
  const std::string empty_text = tree.at("empty").native();
  // The last row looks for "sh", which the system's default search path holds, to show that
  // find_on_path does not fall back to that path.
  const Case cases[] = {
      {"found", bin_text, "tool", true},
      {"found in a later entry", empty_text + ":" + bin_text, "tool", true},
      {"not executable", bin_text, "plain", false},
      {"a folder of that name", bin_text, "dir", false},
      {"missing", empty_text, "tool", false},
      {"an entry that does not exist", "/nonexistent/folder", "tool", false},
      {"PATH unset", std::nullopt, "sh", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv path("PATH", c.path);
    EXPECT_EQ(shell::find_on_path(c.program), c.found);
  }
}

// An empty entry stands for the current folder, as the shells read PATH.
TEST_F(PathFolders, AnEmptyPathEntryIsTheCurrentFolder) {
  std::error_code error;
  const std::filesystem::path before = std::filesystem::current_path(error);
  std::filesystem::current_path(bin, error);
  ASSERT_FALSE(error);
  {
    // The empty entry lies between the two colons. The entries around it do not exist, so "tool"
    // can only be found through the current directory.
    ScopedEnv path("PATH", "/nonexistent::/also-not");
    EXPECT_TRUE(shell::find_on_path("tool"));
  }
  // The current directory belongs to the whole process, so it is put back for the tests that
  // follow.
  std::filesystem::current_path(before, error);
}

TEST_F(PathFolders, ResolveProgramSearchesTheChildsPath) {
  const std::string bin_text = bin.native();
  EXPECT_THAT(shell::resolve_program("tool", "/nonexistent:" + bin_text), IsOkAndHolds(bin / "tool"));
  // A file that exists but may not be executed gives the same error as a missing one.
  EXPECT_THAT(shell::resolve_program("plain", bin_text), HasError(ENOENT));
  // An empty PATH is not an unset one: its single empty entry is skipped and no default path is
  // tried.
  EXPECT_THAT(shell::resolve_program("tool", ""), HasError(ENOENT));
  // Without PATH the system's default search path is used, which holds sh.
  auto sh = shell::resolve_program("sh", std::nullopt);
  ASSERT_TRUE(sh.has_value());
  // Only the file name is compared, since the directory holding sh differs between systems.
  EXPECT_EQ(sh->filename(), "sh");
}

TEST_F(PathFolders, DefaultIsBashWhenThereIsOne) {
  ::symlink("/bin/sh", tree.at("empty/sh").c_str());
  {
    // PATH holds nothing but this folder, so a bash installed elsewhere on the machine cannot be
    // found.
    ScopedEnv path("PATH", tree.at("empty").native());
    EXPECT_EQ(shell::default_shell_kind(), shell::ShellKind::Sh);
  }
  ::symlink("/bin/bash", tree.at("empty/bash").c_str());
  {
    ScopedEnv path("PATH", tree.at("empty").native());
    // Both links are there now, so this also shows that bash is preferred to sh. It needs a
    // /bin/bash on the machine, because a dangling link does not count.
    EXPECT_EQ(shell::default_shell_kind(), shell::ShellKind::BashNoProfile);
  }
}

}  // namespace
