#include "tools/web_fetch/fetch_target.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using tolvar::base::net::parse_url;
using tolvar::base::net::UrlHost;
using tolvar::tools::ToolContext;
using tolvar::tools::web_fetch::check_fetch_url;
using tolvar::tools::web_fetch::host_is_exempt;
using tolvar::tools::web_fetch::is_local_host_name;

// What the parser makes of URLs whose reading differs between parsers; the large corpus is checked
// against Node's URL by url_node_test.py.
TEST(ParseUrl, ReadsUrlsAsBrowsersDo) {
  struct Case {
    const char* in;
    const char* href;
    const char* hostname;
  };
  const Case cases[] = {
      {"HTTP://Example.COM", "http://example.com/", "example.com"},
      {"  http://a.b/c \t\n", "http://a.b/c", "a.b"},
      {"ht\ntp://a\t.b/", "http://a.b/", "a.b"},
      {"http:\\\\a\\b\\c", "http://a/b/c", "a"},
      {"http:a.b/c", "http://a.b/c", "a.b"},
      {"http:///a.b/c", "http://a.b/c", "a.b"},
      {"http://a/b/./c/../../d", "http://a/d", "a"},
      {"http://a/%2e%2E/b/%2e", "http://a/b/", "a"},
      {"http://a:80/", "http://a/", "a"},
      {"https://a:443/", "https://a/", "a"},
      {"https://a:80/", "https://a:80/", "a"},
      {"http://a:0080/", "http://a/", "a"},
      {"http://a:/", "http://a/", "a"},
      {"http://a/ é?é#é", "http://a/%20%C3%A9?%C3%A9#%C3%A9", "a"},
      {"http://a/?'\"<>`", "http://a/?%27%22%3C%3E`", "a"},
      {"http://a/#'\"<>`", "http://a/#'%22%3C%3E%60", "a"},
      {"http://user:pa:ss@a/", "http://user:pa%3Ass@a/", "a"},
      {"http://a@b@c/", "http://a%40b@c/", "c"},
      {"http://evil.com\\@good.com/", "http://evil.com/@good.com/", "evil.com"},
      {"http://good.com#@evil.com/", "http://good.com/#@evil.com/", "good.com"},
      {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://0177.0.0.1/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://127.1/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://127.0.0.1./", "http://127.0.0.1/", "127.0.0.1"},
      {"http://%31%32%37.0.0.1/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://0x/", "http://0.0.0.0/", "0.0.0.0"},
      {"http://[::1]/", "http://[::1]/", "[::1]"},
      {"http://[0:0::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]"},
      {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/", "[1::2:0:0:3:0]"},
      {"http://bücher.example/", "http://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      {"http://ＥＸＡＭＰＬＥ．com/", "http://example.com/", "example.com"},
      {"http://faß.de/", "http://xn--fa-hia.de/", "xn--fa-hia.de"},
      {"http://a.b./", "http://a.b./", "a.b."},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com", ""},
      {"foo://Host/p?q", "foo://Host/p?q", "Host"},
      {"file:///c|/x/../y", "file:///c:/y", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = parse_url(c.in);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->hostname(), c.hostname);
  }
}

TEST(ParseUrl, RefusesWhatBrowsersRefuse) {
  struct Case {
    const char* in;
    const char* error;
  };
  const Case cases[] = {
      {"", "relative URL without a base"},
      {"example.com/x", "relative URL without a base"},
      {"//example.com/x", "relative URL without a base"},
      {"1http://a/", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://user@/x", "empty host"},
      {"http://:80/", "empty host"},
      {"http://a:65536/", "invalid port number"},
      {"http://a:8x/", "invalid port number"},
      {"http://a:99999999999999999999/", "invalid port number"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://4294967296/", "invalid IPv4 address"},
      {"http://1.2.3.09/", "invalid IPv4 address"},
      {"http://a.0x1g.1/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[::1::2]/", "invalid IPv6 address"},
      {"http://[::127.0.0.01]/", "invalid IPv6 address"},
      {"http://a b/", "invalid domain character"},
      {"http://a%20b/", "invalid domain character"},
      {"http://a<b/", "invalid domain character"},
      {"http://a%00b/", "invalid domain character"},
      {"http://%C2%AD/", "invalid international domain name"},
      {"http://xn--a.com/", "invalid international domain name"},
      {"http://%ff/", "invalid international domain name"},
      {"foo://a b/", "invalid domain character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = parse_url(c.in);
    ASSERT_FALSE(url.has_value()) << url->href();
    EXPECT_EQ(url.error(), c.error);
  }
}

TEST(CheckFetchUrl, TakesHttpAndHttpsWithTheirPorts) {
  struct Case {
    const char* in;
    const char* url;
    const char* host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"http://example.com", "http://example.com/", "example.com", 80},
      {"HTTPS://Example.com:8443/a?b#c", "https://example.com:8443/a?b#c", "example.com", 8443},
      {"https://example.com:443", "https://example.com/", "example.com", 443},
      {"http://[::1]:8080/x", "http://[::1]:8080/x", "::1", 8080},
      {"http://[::ffff:10.0.0.1]/", "http://[::ffff:a00:1]/", "::ffff:a00:1", 80},
      {"http://3232235777/", "http://192.168.1.1/", "192.168.1.1", 80},
      {"http://localhost./", "http://localhost./", "localhost.", 80},
      {"http://@example.com/", "http://example.com/", "example.com", 80},
      {"http://:@example.com/", "http://example.com/", "example.com", 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto target = check_fetch_url(c.in);
    ASSERT_TRUE(target.has_value()) << target.error();
    EXPECT_EQ(target->url.href(), c.url);
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
  }
  auto literal = check_fetch_url("http://[::1]/");
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ(literal->url.host->kind, UrlHost::Kind::Ipv6);
}

TEST(CheckFetchUrl, RefusesOtherSchemesAndCredentials) {
  struct Case {
    const char* in;
    const char* error;
  };
  const Case cases[] = {
      {"ftp://example.com/file", "only http and https URLs are allowed"},
      {"file:///etc/passwd", "only http and https URLs are allowed"},
      {"javascript:alert(1)", "only http and https URLs are allowed"},
      {"ws://example.com/", "only http and https URLs are allowed"},
      {"http://user@example.com/", "URLs with credentials are not allowed"},
      {"http://:secret@example.com/", "URLs with credentials are not allowed"},
      {"https://user:secret@example.com/", "URLs with credentials are not allowed"},
      {"example.com", "invalid URL: relative URL without a base"},
      {"http://a:65536/", "invalid URL: invalid port number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto target = check_fetch_url(c.in);
    ASSERT_FALSE(target.has_value());
    EXPECT_EQ(target.error(), c.error);
  }
}

TEST(IsLocalHostName, NamesTheLocalNamesOnly) {
  for (const char* host : {"localhost", "LOCALHOST", "app.localhost", "printer.local", "Printer.LOCAL",
                           "db.internal", "a.b.INTERNAL"})
    EXPECT_TRUE(is_local_host_name(host)) << host;
  for (const char* host : {"localhost.", "local", "internal", "localhost.example.com", "mylocal", "x.locals",
                           "internal.example", "127.0.0.1", "::1", ""})
    EXPECT_FALSE(is_local_host_name(host)) << host;
}

TEST(HostIsExempt, ComparesWholeNamesWithoutAsciiCase) {
  ToolContext context;
  EXPECT_FALSE(host_is_exempt(context, "localhost"));
  context.exempt_hosts = {"LOCALHOST", "example.com", "Ünï.test"};
  EXPECT_TRUE(host_is_exempt(context, "localhost"));
  EXPECT_TRUE(host_is_exempt(context, "EXAMPLE.com"));
  EXPECT_TRUE(host_is_exempt(context, "Ünï.test"));
  EXPECT_FALSE(host_is_exempt(context, "ünï.test"));  // only ASCII letters fold
  EXPECT_FALSE(host_is_exempt(context, "sub.example.com"));
  EXPECT_FALSE(host_is_exempt(context, "example.com."));
  EXPECT_FALSE(host_is_exempt(context, "localhost2"));
}

}  // namespace
