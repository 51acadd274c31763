#pragma once
// An nginx of a test's own, for end-to-end tests of HTTP clients against a real server: one process in
// the foreground (no master, no workers, no change of user), in a temporary folder that holds its
// configuration, logs and documents, listening on free ports of 127.0.0.1 (and, when asked, of ::1 with the
// same numbers). With TLS names it also
// speaks https (HTTP/2 offered) with a certificate for those names, signed by a certificate authority
// made for this server alone with openssl; clients trust it through ca_file(). Stopped, and its folder
// removed, with the object.
//
//   auto nginx = NginxServer::start({.locations = "location /hi { return 200 'hello'; }",
//                                    .tls_names = {"fetch.test"}});
//   if (!nginx) GTEST_FAIL() << nginx.error();
//   (*nginx)->write_document("big.txt", std::string(5000, 'x'));
//   ... GET http://127.0.0.1:{(*nginx)->http_port()}/hi ...

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::testing {

/// The loopback addresses the server listens on.
enum class NginxLoopback {
  Ipv4,
  /// 127.0.0.1 and ::1, with the same port numbers. Fails to start where the machine has no IPv6.
  Ipv4AndIpv6,
};

struct NginxOptions {
  /// Directives inside the server block (locations, headers); the document root and
  /// `absolute_redirect off` are set already.
  std::string locations{};
  /// DNS names of the https server's certificate; empty serves plain http only.
  std::vector<std::string> tls_names{};
  NginxLoopback loopback = NginxLoopback::Ipv4;
};

class NginxServer {
 public:
  /// Makes the certificates (when asked), writes the configuration and starts nginx; fails with a text
  /// when nginx or openssl is not installed or nginx does not come up (its error log included).
  static std::expected<std::unique_ptr<NginxServer>, std::string> start(const NginxOptions& options);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  std::uint16_t http_port() const { return m_http_port; }
  /// 0 without TLS names.
  std::uint16_t https_port() const { return m_https_port; }
  /// The PEM certificate of the authority that signed the https server's certificate.
  std::filesystem::path ca_file() const { return m_dir / "ca.pem"; }
  /// Writes a file under the document root (folders made as needed); nginx serves it from then on.
  void write_document(std::string_view relative_path, std::string_view bytes) const;

 private:
  NginxServer(pid_t pid, std::filesystem::path dir, std::uint16_t http_port, std::uint16_t https_port)
      : m_pid(pid), m_dir(std::move(dir)), m_http_port(http_port), m_https_port(https_port) {}

  pid_t m_pid;
  std::filesystem::path m_dir;
  std::uint16_t m_http_port;
  std::uint16_t m_https_port;
};

}  // namespace tolvar::testing
