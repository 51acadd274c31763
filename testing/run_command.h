#pragma once
// Running a real program from a test: its standard input given, its standard output and error
// collected, its exit status waited for.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

extern char** environ;

namespace tolvar::testing {

struct CommandResult {
  /// The exit status; -1 when the program could not be started or did not exit normally.
  int exit_code = -1;
  std::string out;
  std::string err;
};

/// Runs `argv` (argv[0] looked up on PATH) in the test's environment with `input` on its standard input
/// and waits for it to end. Input and output are pumped together, so neither side can block the other.
inline CommandResult run_command(const std::vector<std::string>& argv, std::string_view input = {}) {
  CommandResult result;
  std::array<int, 2> in{-1, -1}, out{-1, -1}, err{-1, -1};
  if (pipe2(in.data(), O_CLOEXEC) != 0 || pipe2(out.data(), O_CLOEXEC) != 0 ||
      pipe2(err.data(), O_CLOEXEC) != 0) {
    result.err = "pipe failed";
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    result.err = "cannot start " + argv[0];
    return result;
  }
  // Writing to a program that has gone must fail with EPIPE instead of ending the test with SIGPIPE.
  static const bool sigpipe_ignored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipe_ignored;
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  int to_child = input.empty() ? (close(in[1]), -1) : in[1];
  int from_out = out[0], from_err = err[0];
  while (from_out >= 0 || from_err >= 0) {
    std::array<pollfd, 3> fds{pollfd{to_child, POLLOUT, 0}, pollfd{from_out, POLLIN, 0},
                              pollfd{from_err, POLLIN, 0}};
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (to_child >= 0 && fds[0].revents != 0) {
      const ssize_t written = write(to_child, input.data(), input.size());
      if (written > 0) input.remove_prefix(static_cast<std::size_t>(written));
      if ((written < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) {
        close(to_child);
        to_child = -1;
      }
    }
    for (auto [index, fd, text] :
         {std::tuple{1, &from_out, &result.out}, std::tuple{2, &from_err, &result.err}}) {
      if (*fd < 0 || fds[index].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(*fd, buffer, sizeof buffer);
      if (got > 0) {
        text->append(buffer, static_cast<std::size_t>(got));
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        close(*fd);
        *fd = -1;
      }
    }
  }
  if (to_child >= 0) close(to_child);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace tolvar::testing
