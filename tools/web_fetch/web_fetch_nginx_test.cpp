// web_fetch end to end against a real nginx on loopback, over http and https (a certificate authority
// of the test's own, handed to the tool by its test-only setting).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text/utf8.h"
#include "testing/nginx_server.h"
#include "testing/scoped_env.h"
#include "testing/tinyproxy.h"
#include "testing/web_fetch_support.h"
#include "testing/without_proxies.h"
#include "tools/web_fetch/web_fetch_tool.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tolvar::testing::FetchOutcome;
using tolvar::testing::invoke_tool;
using tolvar::testing::NginxLoopback;
using tolvar::testing::NginxServer;
using tolvar::testing::ScopedEnv;
using tolvar::testing::ScriptedResolver;
using tolvar::tools::ToolContext;
using tolvar::tools::web_fetch::WebFetchSettings;
using tolvar::tools::web_fetch::WebFetchTool;

constexpr std::string_view kLocations = R"(
    server_tokens off;
    location = /plain { default_type text/plain; return 200 "hello from nginx\n"; }
    location = /teapot { default_type text/plain; return 418 "short and stout"; }
    location = /odd { default_type text/plain; return 299 "odd"; }
    location = /broken { default_type text/plain; return 503 "down"; }
    location = /empty { return 204; }
    location = /moved { return 301 /next; }
    location = /found { return 302 https://example.com/x?y; }
    location = /cached { return 304; }
    location = /echo {
      default_type text/plain;
      return 200 "$host|$request_uri|$server_protocol|$http_user_agent|$http_accept|$http_accept_encoding|$http_cookie";
    }
    location /gz/ { gzip off; default_type text/plain; add_header Content-Encoding gzip; }
    location /zipped/ { gzip on; gzip_min_length 1; gzip_types text/plain; default_type text/plain; }
    location /latin1/ { default_type "text/html; charset=iso-8859-1"; }
    location = /via { default_type text/plain; return 200 "via $http_via"; }
)";

// gzip of "hello, compressed world\n" four times.
const std::string kGzipBody(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xce\xcf\x2d\x28\x4a\x2d\x2e\x4e"
    "\x4d\x51\x28\xcf\x2f\xca\x49\xe1\xca\xa0\x92\x38\x00\x43\xbf\x4a\x88\x60\x00\x00\x00",
    47);

bool has_ipv6_loopback() {
  const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
  ::close(probe);
  return bound;
}

class WebFetchNginxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    has_ipv6 = has_ipv6_loopback();
    auto started =
        NginxServer::start({.locations = std::string(kLocations),
                            .tls_names = {"fetch.test", "six.test"},
                            .loopback = has_ipv6 ? NginxLoopback::Ipv4AndIpv6 : NginxLoopback::Ipv4});
    if (!started) {
      start_error = new std::string(started.error());
      return;
    }
    nginx = started->release();
    nginx->write_document("index.html",
                          "<!doctype html><html><head><title>Index</title></head><body>\n<h1>Welcome</h1>\n"
                          "<p>Fish &amp; chips</p><script>track()</script></body></html>");
    nginx->write_document("ten.txt", "0123456789");
    nginx->write_document("nine.txt", "012345678");
    nginx->write_document("big.txt", std::string(3u << 20, 'b'));
    nginx->write_document("gz/data", kGzipBody);
    nginx->write_document("zipped/data.txt", std::string(4000, 'z'));
    nginx->write_document("latin1/page.html", "<p>caf\xe9 cr\xe8me</p>");
  }
  static void TearDownTestSuite() {
    delete nginx;
    nginx = nullptr;
    delete start_error;
    start_error = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(nginx, nullptr) << *start_error;
    names.answer("fetch.test", {"127.0.0.1"}).answer("other.test", {"127.0.0.1"}).answer("six.test", {"::1"});
    context.exempt_hosts = {"fetch.test", "other.test"};
  }

  std::string http(std::string_view path) const {
    return fmt::format("http://fetch.test:{}{}", nginx->http_port(), path);
  }
  std::string https(std::string_view path, std::string_view host = "fetch.test") const {
    return fmt::format("https://{}:{}{}", host, nginx->https_port(), path);
  }
  FetchOutcome fetch(std::string_view url) const { return invoke_tool(tool, args(url), context); }
  static std::string args(std::string_view url, std::string_view extra = "") {
    return fmt::format(R"({{"url":"{}"{}}})", url, extra);
  }

  static inline NginxServer* nginx = nullptr;
  static inline std::string* start_error = nullptr;
  static inline bool has_ipv6 = false;
  ScriptedResolver names;
  WebFetchTool tool{WebFetchSettings{.resolver = names.resolver(),
                                     .test_ca_file = nginx ? nginx->ca_file().string() : std::string()}};
  ToolContext context;
};

TEST_F(WebFetchNginxTest, StatusesReadWithTheFixedPhrases) {
  struct Case {
    const char* path;
    std::string text;
    bool is_error;
  };
  const Case cases[] = {
      {"/plain", "HTTP 200 OK {}\n\nhello from nginx\n", false},
      {"/", "HTTP 200 OK {}\n\nWelcome\n\nFish & chips", false},
      {"/odd", "HTTP 299 <unknown status code> {}\n\nodd", false},
      {"/empty", "HTTP 204 No Content {}\n\n", false},
      // nginx's own error page, converted from its HTML
      {"/nothing-here", "HTTP 404 Not Found {}\n\n404 Not Found\n\nnginx", true},
      {"/teapot", "HTTP 418 I'm a teapot {}\n\nshort and stout", true},
      {"/broken", "HTTP 503 Service Unavailable {}\n\ndown", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fetch(http(c.path)),
              (FetchOutcome{fmt::format(fmt::runtime(c.text), http(c.path)), c.is_error}));
  }
}

TEST_F(WebFetchNginxTest, RedirectsAreReportedNotFollowed) {
  struct Case {
    const char* path;
    const char* text;
  };
  const Case cases[] = {
      {"/moved",
       "HTTP 301 Moved Permanently: redirect to /next (not followed; call web_fetch again with that URL if "
       "needed)"},
      {"/found",
       "HTTP 302 Found: redirect to https://example.com/x?y (not followed; call web_fetch again with that "
       "URL if "
       "needed)"},
      {"/cached",
       "HTTP 304 Not Modified: redirect to  (not followed; call web_fetch again with that URL if needed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fetch(http(c.path)), (FetchOutcome{c.text, false}));
  }
}

TEST_F(WebFetchNginxTest, BodiesAreCutAtTheByteLimit) {
  struct Case {
    const char* path;
    const char* extra;
    std::string body;
  };
  const Case cases[] = {
      {"/ten.txt", R"(,"max_bytes":10)", "0123456789\n[truncated at 10 bytes]"},
      {"/nine.txt", R"(,"max_bytes":10)", "012345678"},
      {"/ten.txt", R"(,"max_bytes":3)", "012\n[truncated at 3 bytes]"},
      {"/big.txt", "", std::string(2097152, 'b') + "\n[truncated at 2097152 bytes]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(invoke_tool(tool, args(http(c.path), c.extra), context),
              (FetchOutcome{fmt::format("HTTP 200 OK {}\n\n{}", http(c.path), c.body), false}));
  }
}

// No Accept-Encoding is sent, so nginx does not compress; a body that is compressed all the same comes
// back as its bytes, and the limit counts those bytes.
TEST_F(WebFetchNginxTest, CompressedBodiesAreLeftAsTheyAre) {
  EXPECT_EQ(fetch(http("/zipped/data.txt")).text,
            fmt::format("HTTP 200 OK {}\n\n{}", http("/zipped/data.txt"), std::string(4000, 'z')));
  EXPECT_EQ(fetch(http("/gz/data")).text, fmt::format("HTTP 200 OK {}\n\n{}", http("/gz/data"),
                                                      tolvar::base::text::decode_utf8_lossy(kGzipBody)));
  EXPECT_EQ(invoke_tool(tool, args(http("/gz/data"), R"(,"max_bytes":20)"), context).text,
            fmt::format("HTTP 200 OK {}\n\n{}\n[truncated at 20 bytes]", http("/gz/data"),
                        tolvar::base::text::decode_utf8_lossy(kGzipBody.substr(0, 20))));
}

TEST_F(WebFetchNginxTest, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  EXPECT_EQ(fetch(http("/latin1/page.html")).text,
            fmt::format("HTTP 200 OK {}\n\ncaf\xef\xbf\xbd cr\xef\xbf\xbdme", http("/latin1/page.html")));
}

// Over TLS with the test's authority; the request is HTTP/1.1 although nginx offers HTTP/2, and carries
// the URL's host, the fixed headers and nothing else.
TEST_F(WebFetchNginxTest, FetchesOverTlsWithTheTestAuthority) {
  EXPECT_EQ(fetch(https("/echo?a=1#top")),
            (FetchOutcome{fmt::format("HTTP 200 OK {}\n\nfetch.test|/echo?a=1|HTTP/1.1|"
                                      "TolvarAgent/0.1 (+https://tolvar.ostrel.com)|*/*||",
                                      https("/echo?a=1#top")),
                          false}));
}

TEST_F(WebFetchNginxTest, RefusesCertificatesItCannotVerify) {
  // The certificate does not name other.test.
  const FetchOutcome wrong_name = fetch(https("/plain", "other.test"));
  EXPECT_TRUE(wrong_name.is_error);
  EXPECT_THAT(wrong_name.text, StartsWith("request failed: "));
  // Without the test's authority the system's store does not know the issuer.
  const WebFetchTool program_tool(WebFetchSettings{.resolver = names.resolver()});
  const FetchOutcome unknown_issuer = invoke_tool(program_tool, args(https("/plain")), context);
  EXPECT_TRUE(unknown_issuer.is_error);
  EXPECT_THAT(unknown_issuer.text, StartsWith("request failed: "));
}

TEST_F(WebFetchNginxTest, LoopbackIsRefusedUnlessExempt) {
  const std::string by_address = fmt::format("http://127.0.0.1:{}/plain", nginx->http_port());
  const std::string by_name = fmt::format("http://localhost:{}/plain", nginx->http_port());
  const ToolContext plain;
  EXPECT_EQ(invoke_tool(tool, args(by_address), plain),
            (FetchOutcome{
                "refused: 127.0.0.1 resolves to private/loopback/link-local address 127.0.0.1 (SSRF guard)",
                true}));
  EXPECT_EQ(invoke_tool(tool, args(http("/plain")), plain),
            (FetchOutcome{"refused: fetch.test resolves to private/loopback/link-local address 127.0.0.1 "
                          "(SSRF guard)",
                          true}));
  EXPECT_EQ(
      invoke_tool(tool, args(by_name), plain),
      (FetchOutcome{"refused: `localhost` is a local host name (allow it in Settings to fetch)", true}));

  ToolContext exempt;
  exempt.exempt_hosts = {"127.0.0.1", "localhost"};
  names.answer("localhost", {"127.0.0.1"});
  EXPECT_EQ(invoke_tool(tool, args(by_address), exempt),
            (FetchOutcome{fmt::format("HTTP 200 OK {}\n\nhello from nginx\n", by_address), false}));
  EXPECT_EQ(invoke_tool(tool, args(by_name), exempt),
            (FetchOutcome{fmt::format("HTTP 200 OK {}\n\nhello from nginx\n", by_name), false}));
}

// A host of this machine is fetched past the proxy of the environment, whichever variable names it, over
// http and https alike: through a proxy it would not be reached (nor would a name only this machine's
// resolver knows). By address, and by a name that resolves to a loopback address, whose connection is
// pinned there.
TEST_F(WebFetchNginxTest, FetchesThisMachinePastTheProxyOfTheEnvironment) {
  auto proxy = tolvar::testing::Tinyproxy::start();
  ASSERT_TRUE(proxy) << proxy.error();
  ToolContext exempt;
  exempt.exempt_hosts = {"127.0.0.1", "fetch.test"};
  const std::string urls[] = {fmt::format("http://127.0.0.1:{}/via", nginx->http_port()), http("/via"),
                              https("/via")};
  for (const char* variable : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY"}) {
    ScopedEnv set_proxy(variable, (*proxy)->url());
    for (const std::string& url : urls) {
      SCOPED_TRACE(fmt::format("{} with {} set", url, variable));
      // nginx echoes the Via header that a proxy adds.
      EXPECT_EQ(invoke_tool(tool, args(url), exempt),
                (FetchOutcome{fmt::format("HTTP 200 OK {}\n\nvia ", url), false}));
    }
  }
}

// Over IPv6, where the machine has it (nginx then listens on ::1 too). An IPv6 literal is fetched from
// that very address (exempt, as a loopback address must be), however the URL writes it; a name is
// pinned to the IPv6 address it resolves to, over http and https.
TEST_F(WebFetchNginxTest, FetchesLiteralsAndNamesOverIpv6) {
  if (!has_ipv6) GTEST_SKIP() << "this machine has no IPv6 loopback address";
  struct Case {
    std::string url;
    const char* exempt;
  };
  const Case cases[] = {
      {fmt::format("http://[::1]:{}/plain", nginx->http_port()), "::1"},
      {fmt::format("http://[0:0::1]:{}/plain", nginx->http_port()), "::1"},
      // An IPv4-mapped address reaches the IPv4 listener through an IPv6 socket.
      {fmt::format("http://[::ffff:127.0.0.1]:{}/plain", nginx->http_port()), "::ffff:7f00:1"},
      {fmt::format("http://six.test:{}/plain", nginx->http_port()), "six.test"},
      {fmt::format("https://six.test:{}/plain", nginx->https_port()), "six.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ToolContext exempt;
    exempt.exempt_hosts = {c.exempt};
    const FetchOutcome outcome = invoke_tool(tool, args(c.url), exempt);
    EXPECT_FALSE(outcome.is_error) << outcome.text;
    EXPECT_THAT(outcome.text, StartsWith("HTTP 200 OK "));
    EXPECT_THAT(outcome.text, ::testing::EndsWith("\n\nhello from nginx\n"));
  }
}

// The guard refuses before anything connects, so this needs no IPv6 on the machine.
TEST_F(WebFetchNginxTest, TheAddressGuardRefusesIpv6LoopbackUnlessExempt) {
  const ToolContext plain;
  EXPECT_EQ(
      invoke_tool(tool, args(fmt::format("http://[::1]:{}/plain", nginx->http_port())), plain),
      (FetchOutcome{"refused: ::1 resolves to private/loopback/link-local address ::1 (SSRF guard)", true}));
  EXPECT_EQ(invoke_tool(tool, args(fmt::format("http://six.test:{}/plain", nginx->http_port())), plain),
            (FetchOutcome{
                "refused: six.test resolves to private/loopback/link-local address ::1 (SSRF guard)", true}));
}

}  // namespace
