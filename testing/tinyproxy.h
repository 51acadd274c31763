#pragma once
// A tinyproxy of a test's own on a free loopback port, for tests of proxies taken from the environment.
// Stopped (and its folder removed) with the object.
//
//   auto proxy = Tinyproxy::start();
//   if (!proxy) GTEST_FAIL() << proxy.error();
//   ::setenv("http_proxy", proxy->url().c_str(), 1);

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace tolvar::testing {

class Tinyproxy {
 public:
  /// Starts tinyproxy in the foreground on a free port of 127.0.0.1 and waits until it accepts
  /// connections; fails with a text when the program is not installed or does not come up.
  static std::expected<std::unique_ptr<Tinyproxy>, std::string> start();
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  std::uint16_t port() const { return m_port; }
  /// "http://127.0.0.1:{port}", the form http_proxy takes.
  std::string url() const;

 private:
  Tinyproxy(pid_t pid, std::uint16_t port, std::filesystem::path dir)
      : m_pid(pid), m_port(port), m_dir(std::move(dir)) {}

  pid_t m_pid;
  std::uint16_t m_port;
  std::filesystem::path m_dir;
};

}  // namespace tolvar::testing
