#include "testing/tinyproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  dirs += ":/usr/sbin:/usr/bin";
  for (std::string_view rest = dirs; !rest.empty();) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = fmt::format("{}/{}", dir, name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

}  // namespace

std::expected<std::unique_ptr<Tinyproxy>, std::string> Tinyproxy::start() {
  std::optional<std::string> program = find_program("tinyproxy");
  if (!program) return std::unexpected("tinyproxy is not installed (scripts/install-deps.sh installs it)");
  char dir_template[] = "/tmp/tolvar-proxy-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return std::unexpected("cannot make a temporary folder");
  const std::filesystem::path dir = dir_template;
  // A port taken between the probe and tinyproxy's bind makes it give up; another port is tried then.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::uint16_t port = free_loopback_port();
    std::filesystem::path config = dir / "tinyproxy.conf";
    std::ofstream(config) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                          << "MaxClients 8\nLogLevel Info\nLogFile \"" << (dir / "tinyproxy.log").string() << "\"\n";
    std::string config_text = config.string();
    const char* argv[] = {program->c_str(), "-d", "-c", config_text.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program->c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) break;
    std::unique_ptr<Tinyproxy> proxy(new Tinyproxy(pid, port, dir));
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
      if (accepts_connections(port)) return proxy;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        proxy->m_pid = 0;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    proxy->m_dir.clear();  // kept for the next attempt
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return std::unexpected("tinyproxy did not start");
}

Tinyproxy::~Tinyproxy() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
  }
  if (!m_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }
}

std::string Tinyproxy::url() const { return fmt::format("http://127.0.0.1:{}", m_port); }

}  // namespace tolvar::testing
