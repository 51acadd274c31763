/*
 * Runs a tinyproxy process on a loopback port and ties the process and its temporary folder to one
 * object. Starting writes a configuration, spawns the program and waits for it to listen, with up
 * to five tries sharing one folder; destruction hands both to stop_program.
 */
#include "testing/tinyproxy.h"

#include <sys/wait.h>

#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "testing/local_programs.h"

namespace tolvar::testing {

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
    // The unnamed stream closes at the end of this statement, so the configuration is fully
    // written before the program reads it.
    std::ofstream(config) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                          << "MaxClients 8\nLogLevel Info\nLogFile \"" << (dir / "tinyproxy.log").string()
                          << "\"\n";
    auto spawned = spawn_program({*program, "-d", "-c", config.string()});
    if (!spawned) break;
    const pid_t pid = *spawned;
    // Owning the process before the wait means a failed attempt is cleaned up by the destructor as
    // the loop moves on.
    std::unique_ptr<Tinyproxy> proxy(new Tinyproxy(pid, port, dir));
    const Startup startup = wait_until_listening(pid, port, std::chrono::seconds(5));
    if (startup == Startup::Listening) return proxy;
    if (startup == Startup::Exited) proxy->m_pid = 0;
    proxy->m_dir.clear();  // kept for the next attempt
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return std::unexpected("tinyproxy did not start");
}

Tinyproxy::~Tinyproxy() {
  stop_program(m_pid, m_dir);
}

std::string Tinyproxy::url() const {
  return fmt::format("http://127.0.0.1:{}", m_port);
}

}  // namespace tolvar::testing
