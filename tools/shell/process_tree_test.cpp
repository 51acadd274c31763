#include "tools/shell/process_tree.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fs_test_support.h"
#include "testing/matchers.h"
#include "testing/process_list.h"
#include "tools/shell/supervisor.h"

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

// The parent of `pid` from /proc/<pid>/stat ("pid (comm) state ppid ..."); 0 when it cannot be read.
pid_t parent_of(pid_t pid) {
  FILE* stat = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
  if (stat == nullptr) return 0;
  char text[512] = {};
  const std::size_t got = std::fread(text, 1, sizeof text - 1, stat);
  std::fclose(stat);
  const std::string_view line(text, got);
  const std::size_t close = line.rfind(')');
  int parent = 0;
  if (close == std::string_view::npos || std::sscanf(text + close + 1, " %*c %d", &parent) != 1) return 0;
  return parent;
}

// Either process of the supervisor may die while the tree runs: killed from outside, or by the command
// itself. Whatever the command left behind (a background job, and a daemon that forked twice into a
// session of its own) goes all the same, and the command itself dies of its parent's end.
TEST(ProcessTree, NoProcessOutlivesASupervisorKilledWhileItRuns) {
  enum class Killed { CommandsParentByTheCommand, CommandsParentFromOutside, GuardFromOutside };
  struct Case {
    const char* name;
    Killed killed;
  };
  const Case cases[] = {
      {"kill -9 $PPID", Killed::CommandsParentByTheCommand},
      {"the command's parent killed from outside", Killed::CommandsParentFromOutside},
      {"the guard killed from outside", Killed::GuardFromOutside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree folder;
    const std::string sleeper = unique_sleep();
    const std::string go = folder.at("go").native();
    // The command waits for the word "go" before it kills its parent, so that both sleepers run by then.
    const std::string end = c.killed == Killed::CommandsParentByTheCommand
                                ? fmt::format("until [ -e {} ]; do sleep 0.01; done; kill -9 $PPID; wait", go)
                                : "wait";
    auto tree = shell::ProcessTree::start(
        sh_spec(fmt::format("{0} & (setsid {0} > /dev/null 2>&1 &); echo ready; {1}", sleeper, end)));
    ASSERT_TRUE(tree.has_value()) << tree.error();
    ASSERT_EQ(ready_word(*tree), "ready\n");
    while (sleepers(sleeper) < 2)
      ::usleep(1000);
    const pid_t commands_parent = parent_of(tree->command_pid());
    ASSERT_GT(commands_parent, 0);
    switch (c.killed) {
      case Killed::CommandsParentByTheCommand:
        folder.write("go", "");
        break;
      case Killed::CommandsParentFromOutside:
        ASSERT_EQ(::kill(commands_parent, SIGKILL), 0);
        break;
      case Killed::GuardFromOutside:
        ASSERT_EQ(::kill(tree->supervisor_pid(), SIGKILL), 0);
        break;
    }
    auto command_end = report_of(*tree, Kind::MainEnded);
    ASSERT_TRUE(command_end.has_value());
    EXPECT_TRUE(WIFSIGNALED(command_end->value));
    EXPECT_EQ(WTERMSIG(command_end->value), SIGKILL);
    auto ended = report_of(*tree, Kind::TreeEnded);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->value, 0);
    EXPECT_THAT(processes_matching(sleeper), IsEmpty());
    EXPECT_EQ(read_all(tree->stdout_fd()), "");
  }
}

// A command that kills its parent at once, before that process may have run again after starting it, has
// started all the same: its end is reported as it came about (the parent's end kills it), with its output.
// Many at once, so that some command's parent is kept waiting for a core while its command runs.
TEST(ProcessTree, ACommandThatKillsItsParentAtOnceHasStarted) {
  constexpr int kThreads = 8;
  constexpr int kStartsPerThread = 25;
  std::atomic<int> wrong{0};
  std::vector<std::string> failures(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kStartsPerThread; ++i) {
          auto tree = shell::ProcessTree::start(sh_spec("echo started; kill -9 $PPID; sleep 30"));
          if (!tree) {
            failures[t] = fmt::format("start failed with errno {}", tree.error());
            ++wrong;
            continue;
          }
          auto ended = report_of(*tree, Kind::MainEnded);
          const std::string out = read_all(tree->stdout_fd());
          if (!ended || !WIFSIGNALED(ended->value) || WTERMSIG(ended->value) != SIGKILL ||
              out != "started\n") {
            failures[t] =
                fmt::format("ended {} with output '{}'",
                            ended ? fmt::format("with status {:#x}", ended->value) : "unreported", out);
            ++wrong;
          }
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0) << fmt::format("{}", fmt::join(failures, "; "));
}

// The children of `pid` (over all its threads).
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), error)) {
    FILE* list = std::fopen((task.path() / "children").c_str(), "r");
    if (list == nullptr) continue;
    for (int child = 0; std::fscanf(list, "%d", &child) == 1;)
      children.push_back(child);
    std::fclose(list);
  }
  return children;
}

// Whether `pid` reaches one of `states` (as /proc/<pid>/stat shows it; gone counts as X) within a
// minute, so that a process that never gets there fails the test instead of holding it.
bool reaches_state(pid_t pid, std::string_view states) {
  for (int tries = 0; tries < 60000; ++tries) {
    FILE* stat = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
    char text[512] = {};
    const std::size_t got = stat == nullptr ? 0 : std::fread(text, 1, sizeof text - 1, stat);
    if (stat != nullptr) std::fclose(stat);
    const std::string_view line(text, got);
    const std::size_t close = line.rfind(')');
    const char state = close == std::string_view::npos || close + 2 >= line.size() ? 'X' : line[close + 2];
    if (states.find(state) != std::string_view::npos) return true;
    ::usleep(1000);
  }
  return false;
}

// Whether the spare supervisor `guard` has set itself up within a minute: the guard leads a session of
// its own, and below its command's parent the process waiting to become the command leads its own. It
// is made while the call before returns, so on a busy machine it may still be on its way there.
bool spare_is_ready(pid_t guard) {
  for (int tries = 0; tries < 60000; ++tries) {
    bool ready = ::getsid(guard) == guard;
    const std::vector<pid_t> parents = ready ? children_of(guard) : std::vector<pid_t>{};
    ready = ready && !parents.empty();
    for (const pid_t parent : parents) {
      const std::vector<pid_t> waiting = children_of(parent);
      ready = ready && !waiting.empty() && ::getsid(waiting.front()) == waiting.front();
    }
    if (ready) return true;
    ::usleep(1000);
  }
  return false;
}

// A supervisor made ready for the next call (where there is one: this program's only child once a tree
// has gone) that was killed or stopped while it waited does not leave that call's command unwatched:
// the call starts it all the same, and what the command leaves behind still goes with the tree.
TEST(ProcessTree, ASpareSupervisorHarmedWhileItWaitedStillHoldsTheTree) {
  enum class Harm {
    GuardKilled,
    CommandsParentKilled,
    BothStopped,
    CommandsProcessKilled,
    CommandsProcessStopped
  };
  const std::pair<const char*, Harm> harms[] = {
      {"the guard killed", Harm::GuardKilled},
      {"the command's parent killed", Harm::CommandsParentKilled},
      {"both stopped", Harm::BothStopped},
      {"the process waiting to become the command killed", Harm::CommandsProcessKilled},
      {"the process waiting to become the command stopped", Harm::CommandsProcessStopped}};
  for (const auto& [name, harm] : harms) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(shell::ProcessTree::start(sh_spec("true")).has_value());
    const std::vector<pid_t> spares = children_of(::getpid());
    if (shell::detail::kSupervisorSharesMemory) {
      ASSERT_EQ(spares.size(), 1U);
    }
    // Each harm is done, and has taken effect, before the next call: one that came in the very moment
    // would find its command ended with the tree instead, as when the supervisor is harmed later.
    for (const pid_t guard : spares) {
      ASSERT_TRUE(spare_is_ready(guard));
      siginfo_t info{};
      switch (harm) {
        case Harm::GuardKilled:
          ASSERT_EQ(::kill(guard, SIGKILL), 0);
          ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(guard), &info, WEXITED | WNOWAIT), 0);
          break;
        case Harm::CommandsParentKilled:
          for (const pid_t parent : children_of(guard)) {
            const int gone = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
            ASSERT_GE(gone, 0);
            ASSERT_EQ(::kill(parent, SIGKILL), 0);
            pollfd exited{.fd = gone, .events = POLLIN, .revents = 0};
            ASSERT_EQ(::poll(&exited, 1, -1), 1);
            ::close(gone);
          }
          break;
        case Harm::BothStopped:
          ASSERT_EQ(::kill(-guard, SIGSTOP), 0);
          ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(guard), &info, WSTOPPED | WNOWAIT), 0);
          break;
        case Harm::CommandsProcessKilled:
        case Harm::CommandsProcessStopped:
          // Where it waits for its command at all (elsewhere it is started with it).
          for (const pid_t parent : children_of(guard)) {
            for (const pid_t waiting : children_of(parent)) {
              const bool kill = harm == Harm::CommandsProcessKilled;
              ASSERT_EQ(::kill(waiting, kill ? SIGKILL : SIGSTOP), 0);
              ASSERT_TRUE(reaches_state(waiting, kill ? "XZ" : "T"));
            }
          }
          break;
      }
    }
    const std::string sleeper = unique_sleep();
    auto tree = shell::ProcessTree::start(sh_spec(fmt::format("setsid {} & echo ready; wait", sleeper)));
    ASSERT_TRUE(tree.has_value()) << tree.error();
    ASSERT_EQ(ready_word(*tree), "ready\n");
    tree->kill_tree();
    auto ended = report_of(*tree, Kind::TreeEnded);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->value, 0);
    EXPECT_THAT(processes_matching(sleeper), IsEmpty());
  }
}

// A command that stops its supervisor's processes cannot keep them from ending the tree.
TEST(ProcessTree, AStoppedSupervisorStillEndsTheTree) {
  for (const char* stop : {"kill -STOP $PPID", "kill -STOP $(ps -o ppid= -p $PPID) $PPID"}) {
    SCOPED_TRACE(stop);
    const std::string sleeper = unique_sleep();
    auto tree = shell::ProcessTree::start(sh_spec(fmt::format("{} & {}; echo ready; wait", sleeper, stop)));
    ASSERT_TRUE(tree.has_value()) << tree.error();
    ASSERT_EQ(ready_word(*tree), "ready\n");
    tree->kill_tree();
    ASSERT_TRUE(report_of(*tree, Kind::TreeEnded).has_value());
    EXPECT_THAT(processes_matching(sleeper), IsEmpty());
  }
}

}  // namespace
