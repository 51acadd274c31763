/*
 * Runs a private nginx out of a fresh temporary folder. start() makes the folder, lets openssl
 * write certificates into it when TLS names are given, then tries up to five pairs of ports,
 * rewriting the configuration and spawning nginx for each. The object returned owns both the
 * process and the folder, and its destructor passes them to stop_program. Until then start()
 * itself must remove the folder on failure. Documents written later land in the html folder that
 * the configuration names as root.
 */
#include "testing/nginx_server.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "testing/local_programs.h"

namespace tolvar::testing {
namespace {

// A missing file gives an empty text, so the failure message can be put together even when nginx
// never wrote its log.
std::string read_file(const std::filesystem::path& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// A certificate authority and a server certificate for `names` that it signed, as ca.pem, server.pem and
// server.key in `dir`. Elliptic-curve keys: quick to make.
std::expected<void, std::string> make_certificates(const std::filesystem::path& dir,
                                                   const std::vector<std::string>& names) {
  const std::optional<std::string> openssl = find_program("openssl");
  if (!openssl) return std::unexpected("openssl is not installed (scripts/install-deps.sh installs it)");
  const std::string d = dir.string();
  const std::filesystem::path log = dir / "openssl.log";
  std::string alt_names;
  // Two names "a.test" and "b.test" give "DNS:a.test,DNS:b.test".
  for (const std::string& name : names)
    alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + name;
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // openssl reads it. The names go in through this file because "x509 -req" does not by default
  // take extensions over from the request.
  std::ofstream(dir / "server.ext") << "subjectAltName=" << alt_names
                                    << "\nbasicConstraints=critical,CA:FALSE\n"
                                    << "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
  // The order matters: the last step signs server.csr with ca.key, so both must exist by then.
  // "-nodes" leaves the keys unencrypted, so no passphrase is asked for. names must not be empty,
  // because front() supplies the subject; start() calls this for a non-empty list.
  const std::vector<std::vector<std::string>> steps = {
      {*openssl,
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:prime256v1",
       "-nodes",
       "-keyout",
       d + "/ca.key",
       "-out",
       d + "/ca.pem",
       "-days",
       "2",
       "-subj",
       "/CN=Tolvar test authority",
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {*openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=" + names.front()},
      {*openssl, "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
       "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/server.ext"},
  };
  // Each step's output goes to openssl.log, and the first failure ends the run.
  for (const auto& step : steps) {
    if (auto ran = run_program(step, log); !ran) return ran;
  }
  return {};
}

// An https_port of 0 leaves out the ssl listeners and the certificate lines, which would otherwise
// name files that were never made.
std::string configuration(const std::filesystem::path& dir, const NginxOptions& options,
                          std::uint16_t http_port, std::uint16_t https_port) {
  const std::string d = dir.string();
  std::vector<std::string> addresses = {"127.0.0.1"};
  if (options.loopback == NginxLoopback::Ipv4AndIpv6) addresses.emplace_back("[::1]");
  std::string listen;
  for (const std::string& address : addresses) {
    listen += fmt::format("    listen {}:{};\n", address, http_port);
    if (https_port != 0) listen += fmt::format("    listen {}:{} ssl http2;\n", address, https_port);
  }
  if (https_port != 0)
    listen +=
        fmt::format("    ssl_certificate {}/server.pem;\n    ssl_certificate_key {}/server.key;\n", d, d);
  // Doubled braces come out as single ones. The caller's locations are an argument, not part of
  // the format, so their braces need no doubling. With daemon and master process off, the spawned
  // pid is the serving process itself, which is the one the destructor has to stop. The temp paths
  // keep nginx inside its own folder.
  return fmt::format(
      R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log info;
events {{ worker_connections 64; }}
http {{
  access_log {0}/access.log;
  client_body_temp_path {0}/tmp/body;
  proxy_temp_path {0}/tmp/proxy;
  fastcgi_temp_path {0}/tmp/fastcgi;
  uwsgi_temp_path {0}/tmp/uwsgi;
  scgi_temp_path {0}/tmp/scgi;
  types {{ text/html html; text/plain txt; }}
  default_type application/octet-stream;
  server {{
{1}    server_name _;
    root {0}/html;
    absolute_redirect off;
{2}
  }}
}}
)",
      d, listen, options.locations);
}

}  // namespace

std::expected<std::unique_ptr<NginxServer>, std::string> NginxServer::start(const NginxOptions& options) {
  const std::optional<std::string> nginx = find_program("nginx");
  if (!nginx) return std::unexpected("nginx is not installed (scripts/install-deps.sh installs it)");
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char dir_template[] = "/tmp/tolvar-nginx-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return std::unexpected("cannot make a temporary folder");
  const std::filesystem::path dir = dir_template;
  // Cleans up for failures while no object owns the folder. The error_code overload keeps a failed
  // removal from throwing and hiding the text.
  auto fail = [&](std::string text) -> std::expected<std::unique_ptr<NginxServer>, std::string> {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return std::unexpected(std::move(text));
  };
  std::error_code error;
  std::filesystem::create_directories(dir / "tmp", error);
  std::filesystem::create_directories(dir / "html", error);
  if (error) return fail("cannot make nginx's folders: " + error.message());
  if (!options.tls_names.empty()) {
    if (auto made = make_certificates(dir, options.tls_names); !made) return fail(made.error());
  }
  // A port taken by someone else between the probe and nginx's bind makes it exit; new ports are tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t http_port = free_loopback_port();
    const std::uint16_t https_port = options.tls_names.empty() ? 0 : free_loopback_port();
    // Each attempt overwrites the file with its new ports; the temporary stream closes it before
    // nginx starts.
    std::ofstream(dir / "nginx.conf") << configuration(dir, options, http_port, https_port);
    // "-e" sends messages to error.log even before the configuration has been read.
    auto pid = spawn_program(
        {*nginx, "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e", (dir / "error.log").string()},
        dir / "nginx.out");
    if (!pid) return fail(pid.error());
    std::unique_ptr<NginxServer> server(new NginxServer(*pid, dir, http_port, https_port));
    const Startup startup = wait_until_listening(*pid, http_port, std::chrono::seconds(10));
    // The wait covers the http port; https is then probed once. If that probe fails, the attempt
    // counts as failed and new ports are tried.
    if (startup == Startup::Listening && (https_port == 0 || accepts_connections(https_port))) return server;
    // The process has already ended, so the destructor must not be given its pid.
    if (startup == Startup::Exited) server->m_pid = 0;
    server->m_dir.clear();  // kept for the next attempt, or removed below
  }
  // Both logs are read while building the argument, before fail() deletes the folder they lie in.
  return fail("nginx did not start: " + read_file(dir / "error.log") + read_file(dir / "nginx.out"));
}

NginxServer::~NginxServer() {
  stop_program(m_pid, m_dir);
}

// relative_path must not start with a slash, since joining an absolute path would drop the
// document root in front of it. An existing file is replaced, and binary mode keeps the bytes as
// given.
void NginxServer::write_document(std::string_view relative_path, std::string_view bytes) const {
  const std::filesystem::path path = m_dir / "html" / relative_path;
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace tolvar::testing
