#include "tools/shell/process_tree.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fs_test_support.h"
#include "testing/matchers.h"
#include "testing/process_list.h"

namespace {

namespace shell = tolvar::tools::shell;
using Kind = shell::SupervisorReport::Kind;
using ::testing::IsEmpty;
using tolvar::testing::HasError;
using tolvar::testing::processes_matching;
using tolvar::testing::TempTree;
using tolvar::testing::unique_sleep;

shell::ProcessSpec sh_spec(const std::string& command, const std::filesystem::path& cwd = "/") {
  return shell::ProcessSpec{
      .program = "/bin/sh", .args = {"sh", "-c", command}, .env = {"PATH=/usr/bin:/bin"}, .cwd = cwd};
}

// Reads reports until one of `kind` comes (none when the supervisor goes first).
std::optional<shell::SupervisorReport> report_of(const shell::ProcessTree& tree, Kind kind) {
  while (auto report = shell::read_report(tree.reports_fd()))
    if (report->kind == kind) return report;
  return std::nullopt;
}

// The output pipes do not block: wait for each read.
ssize_t read_when_ready(int fd, char* buffer, std::size_t size) {
  pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
  ::poll(&ready, 1, -1);
  return ::read(fd, buffer, size);
}

// Everything until the end of the pipe.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read_when_ready(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

// The command's word that it has started everything ("ready\n").
std::string ready_word(const shell::ProcessTree& tree) {
  char word[6] = {};
  return read_when_ready(tree.stdout_fd(), word, sizeof word) == 6 ? std::string(word, 6) : "<not ready>";
}

// How many processes run `sleeper` itself (not a shell whose command line mentions it).
std::size_t sleepers(const std::string& sleeper) {
  std::size_t count = 0;
  for (const std::string& line : processes_matching(sleeper)) {
    // "pid stat args": the args begin after the second run of spaces.
    const std::size_t pid_end = line.find_first_of(' ', line.find_first_not_of(' '));
    const std::size_t stat_end = line.find_first_of(' ', line.find_first_not_of(' ', pid_end));
    const std::size_t args = line.find_first_not_of(' ', stat_end);
    if (args != std::string::npos && line.substr(args) == sleeper) ++count;
  }
  return count;
}

// Both ways of finding the processes below the supervisor end a tree whose members left their parent,
// their process group and their session.
TEST(ProcessTree, KillsEveryDescendant) {
  for (const shell::TreeWalk walk : {shell::TreeWalk::Auto, shell::TreeWalk::ProcScan}) {
    SCOPED_TRACE(walk == shell::TreeWalk::Auto ? "children lists" : "process scan");
    const std::string sleeper = unique_sleep();
    auto tree = shell::ProcessTree::start(
        sh_spec(
            fmt::format("setsid {0} & ({0} &); sh -c '(setsid {0} &) ; {0}' & echo ready; wait", sleeper)),
        walk);
    ASSERT_TRUE(tree.has_value()) << tree.error();
    // "ready" comes once every sleeper has been started (the last of them a grandchild's grandchild).
    ASSERT_EQ(ready_word(*tree), "ready\n");
    while (sleepers(sleeper) < 4)
      ::usleep(1000);
    tree->kill_tree();
    auto ended = report_of(*tree, Kind::TreeEnded);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->value, 0);
    EXPECT_THAT(processes_matching(sleeper), IsEmpty());
    // Every writer is gone, so both pipes are at their end.
    EXPECT_EQ(read_all(tree->stdout_fd()), "");
    EXPECT_EQ(read_all(tree->stderr_fd()), "");
  }
}

TEST(ProcessTree, ReportsTheCommandsEnd) {
  auto tree = shell::ProcessTree::start(sh_spec("echo out; echo err >&2; exit 7"));
  ASSERT_TRUE(tree.has_value()) << tree.error();
  auto ended = report_of(*tree, Kind::MainEnded);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(WIFEXITED(ended->value));
  EXPECT_EQ(WEXITSTATUS(ended->value), 7);
  EXPECT_EQ(read_all(tree->stdout_fd()), "out\n");
  EXPECT_EQ(read_all(tree->stderr_fd()), "err\n");
  // Nothing was left below the supervisor: it ends the tree without being asked.
  auto ended_tree = report_of(*tree, Kind::TreeEnded);
  ASSERT_TRUE(ended_tree.has_value());
  EXPECT_EQ(ended_tree->value, 0);
}

TEST(ProcessTree, FailsToStartWithTheSystemsError) {
  TempTree folder;
  const std::string file = folder.write("file", "x").native();
  EXPECT_THAT(shell::ProcessTree::start({.program = "/nonexistent/sh", .args = {"sh"}, .cwd = "/"}),
              HasError(ENOENT));
  EXPECT_THAT(shell::ProcessTree::start(sh_spec("true", folder.at("missing"))), HasError(ENOENT));
  EXPECT_THAT(shell::ProcessTree::start(sh_spec("true", file)), HasError(ENOTDIR));
  EXPECT_THAT(shell::ProcessTree::start({.program = file, .args = {"file"}, .cwd = "/"}), HasError(EACCES));
}

// When the tree's owner lets go without asking (the call is dropped, or this program ends), the
// supervisor ends the tree by itself.
TEST(ProcessTree, ReleasingTheTreeEndsIt) {
  const std::string sleeper = unique_sleep();
  pid_t supervisor = 0;
  {
    auto tree = shell::ProcessTree::start(sh_spec(fmt::format("setsid {} & echo ready; wait", sleeper)));
    ASSERT_TRUE(tree.has_value()) << tree.error();
    supervisor = tree->supervisor_pid();
    ASSERT_EQ(ready_word(*tree), "ready\n");
  }
  EXPECT_THAT(processes_matching(sleeper), IsEmpty());
  // The supervisor was waited for: it is not even a zombie.
  EXPECT_EQ(::kill(supervisor, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// A command that stops its supervisor cannot keep it from ending the tree.
TEST(ProcessTree, AStoppedSupervisorStillEndsTheTree) {
  const std::string sleeper = unique_sleep();
  auto tree =
      shell::ProcessTree::start(sh_spec(fmt::format("{} & kill -STOP $PPID; echo ready; wait", sleeper)));
  ASSERT_TRUE(tree.has_value()) << tree.error();
  ASSERT_EQ(ready_word(*tree), "ready\n");
  tree->kill_tree();
  ASSERT_TRUE(report_of(*tree, Kind::TreeEnded).has_value());
  EXPECT_THAT(processes_matching(sleeper), IsEmpty());
}

}  // namespace
