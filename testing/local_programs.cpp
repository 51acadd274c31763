/*
 * Finds, starts, watches and ends real processes for tests through POSIX calls. find_program gives
 * a path, spawn_program a pid, wait_until_listening polls that pid and its port together, and
 * stop_program ends and reaps it; run_program wraps spawn_program for programs that run to their
 * end. The caller carries the pid between these calls, and once it has been reaped the number must
 * not be used again, since the system may give it to another process.
 */
#include "testing/local_programs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace tolvar::testing {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace

std::optional<std::string> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  // Appended last, so a program found through PATH wins over these two directories.
  dirs += ":/usr/sbin:/usr/bin";
  for (std::string_view rest = dirs; !rest.empty();) {
    std::size_t colon = rest.find(':');
    // Without a colon the count is npos, which takes the whole rest: "/a::/b" gives "/a", an empty
    // piece and "/b".
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = fmt::format("{}/{}", dir, name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 makes bind pick a free port, and getsockname writes the picked one back into address.
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts_connections(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

Startup wait_until_listening(pid_t pid, std::uint16_t port, std::chrono::milliseconds limit) {
  // Real time: these are real processes coming up.
  for (auto deadline = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < deadline;) {
    if (accepts_connections(port)) return Startup::Listening;
    int status = 0;
    // WNOHANG gives 0 while the child still runs and its pid once it has ended, which also reaps
    // it.
    if (::waitpid(pid, &status, WNOHANG) == pid) return Startup::Exited;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Startup::TimedOut;
}

std::expected<pid_t, std::string> spawn_program(const std::vector<std::string>& argv,
                                                const std::filesystem::path& log) {
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const std::string log_path = log.empty() ? "/dev/null" : log.string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Descriptor 1 is opened first and then copied onto 2, so both streams append to the log through
  // one open file.
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, and takes args[0] as a path
  // without searching PATH.
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(fmt::format("cannot start {}: error {}", argv[0], spawned));
  return pid;
}

void stop_program(pid_t pid, const std::filesystem::path& dir) {
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    // Real time: a bound on a real process, not a race with it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The loop goes on only at 0, a child still running; its pid or -1 for no such child ends it.
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
}

std::expected<void, std::string> run_program(const std::vector<std::string>& argv,
                                             const std::filesystem::path& log) {
  auto pid = spawn_program(argv, log);
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  // A program killed by a signal fails too, because WIFEXITED is false for it.
  if (::waitpid(*pid, &status, 0) != *pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ostringstream output;
    output << std::ifstream(log).rdbuf();
    return std::unexpected(fmt::format("{} failed: {}", argv[0], output.str()));
  }
  return {};
}

}  // namespace tolvar::testing
