/*
 * Drives WebFetchTool through `assess` and `invoke` and mostly compares whole answer texts. The
 * guard tests use a ScriptedResolver, which answers from a table and records the names it was
 * asked for, so a test can show that no lookup took place. The WebFetchTest cases fetch from a
 * real HTTP server on the loopback address, which the guards would refuse, so the fixture lists
 * its hosts as exempt. Replies are queued before the call that takes them, and the server's record
 * of requests and connections is read afterwards. The proxy case adds a running Tinyproxy between
 * the two.
 */
#include "tools/web_fetch/web_fetch_tool.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "testing/loopback_server.h"
#include "testing/scoped_env.h"
#include "testing/tinyproxy.h"
#include "testing/web_fetch_support.h"
#include "testing/without_proxies.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using tolvar::testing::FetchOutcome;
using tolvar::testing::invoke_tool;
using tolvar::testing::LoopbackServer;
using tolvar::testing::Reply;
using tolvar::testing::ScriptedResolver;
using tolvar::tools::ToolContext;
using tolvar::tools::web_fetch::WebFetchSettings;
using tolvar::tools::web_fetch::WebFetchTool;
namespace json = tolvar::base::json;

// Leaves `max_bytes` out, so the tool's default applies. Building the text through the JSON
// library escapes whatever the URL contains.
std::string args_for(std::string_view url) {
  json::Value args = json::Value::object();
  args["url"] = std::string(url);
  return json::to_json(args);
}

std::string args_for(std::string_view url, std::uint64_t max_bytes) {
  json::Value args = json::Value::object();
  args["url"] = std::string(url);
  args["max_bytes"] = max_bytes;
  return json::to_json(args);
}

// ---- assess -----------------------------------------------------------------------------------------

TEST(WebFetchAssess, DescribesTheCallWithoutLookingTheNameUp) {
  ScriptedResolver names;
  // The name has an answer, so a lookup by mistake would succeed and show up in `asked()` below.
  names.answer("example.com", {"93.184.216.34"});
  const WebFetchTool tool(WebFetchSettings{.resolver = names.resolver()});
  struct Case {
    const char* url;
    const char* preview;
  };
  // The expected URLs are the normalised ones: scheme and host in lower case, the space as %20,
  // the fragment kept. 2130706433 is 127 * 2^24 + 1, hence 127.0.0.1. In the last case one address
  // has two spellings: the URL writes its final 32 bits as a00:1, `resolved_ip` writes the same
  // bits as 10.0.0.1.
  const Case cases[] = {
      {"HTTPS://Example.com/a b#frag",
       R"({"assessment":{"tool":"web_fetch","hard_guard":null,"host":"example.com","grant_key":"example.com",)"
       R"("qualifier":null,"ask_reason":null,"outside_workspace":false,"class":"network"},)"
       R"("summary":"GET https://example.com/a%20b#frag","detail":{"kind":"url",)"
       R"("url":"https://example.com/a%20b#frag","resolved_ip":null,"allowlisted":false}})"},
      // Neither guard applies here: the decision sees the host, the call refuses it when it runs.
      {"http://localhost:8080/",
       R"({"assessment":{"tool":"web_fetch","hard_guard":null,"host":"localhost","grant_key":"localhost",)"
       R"("qualifier":null,"ask_reason":null,"outside_workspace":false,"class":"network"},)"
       R"("summary":"GET http://localhost:8080/","detail":{"kind":"url","url":"http://localhost:8080/",)"
       R"("resolved_ip":null,"allowlisted":false}})"},
      // A literal address is its own resolution, found without asking anyone.
      {"http://2130706433/x",
       R"({"assessment":{"tool":"web_fetch","hard_guard":null,"host":"127.0.0.1","grant_key":"127.0.0.1",)"
       R"("qualifier":null,"ask_reason":null,"outside_workspace":false,"class":"network"},)"
       R"("summary":"GET http://127.0.0.1/x","detail":{"kind":"url","url":"http://127.0.0.1/x",)"
       R"("resolved_ip":"127.0.0.1","allowlisted":false}})"},
      {"http://[::FFFF:10.0.0.1]:81/",
       R"({"assessment":{"tool":"web_fetch","hard_guard":null,"host":"::ffff:a00:1","grant_key":"::ffff:a00:1",)"
       R"("qualifier":null,"ask_reason":null,"outside_workspace":false,"class":"network"},)"
       R"("summary":"GET http://[::ffff:a00:1]:81/","detail":{"kind":"url","url":"http://[::ffff:a00:1]:81/",)"
       R"("resolved_ip":"::ffff:10.0.0.1","allowlisted":false}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto args = json::parse(args_for(c.url));
    ASSERT_TRUE(args.has_value());
    auto preview = tool.assess(*args, ToolContext{});
    ASSERT_TRUE(preview.has_value()) << preview.error();
    // Comparing the serialised preview also checks the field names, their order and the fields
    // that must be null.
    EXPECT_EQ(json::to_json(*preview), c.preview);
  }
  // The resolver's record covers all the cases above, so one check after the loop is enough.
  EXPECT_THAT(names.asked(), IsEmpty());
}

TEST(WebFetchAssess, FailsWithTheTextTheModelGets) {
  const WebFetchTool tool(WebFetchSettings{.resolver = ScriptedResolver().resolver()});
  struct Case {
    const char* args;
    const char* error;
  };
  // A `url` that is not a string, and arguments that are not an object, count as a missing URL. A
  // password with an empty user name is still a credential.
  const Case cases[] = {
      {R"({})", "missing `url`"},
      {R"({"url":7})", "missing `url`"},
      {R"([])", "missing `url`"},
      {R"({"url":"example.com"})", "invalid URL: relative URL without a base"},
      {R"({"url":"ftp://example.com/"})", "only http and https URLs are allowed"},
      {R"({"url":"http://user@example.com/"})", "URLs with credentials are not allowed"},
      {R"({"url":"http://:pw@example.com/"})", "URLs with credentials are not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto args = json::parse(c.args);
    ASSERT_TRUE(args.has_value());
    auto preview = tool.assess(*args, ToolContext{});
    ASSERT_FALSE(preview.has_value());
    EXPECT_EQ(preview.error(), c.error);
    // invoke reads the arguments again and fails alike
    const auto output = tool.invoke(*args, {}, ToolContext{}, {});
    EXPECT_TRUE(output.is_error);
    // The error texts hold no quote or backslash, so they can go into the expected JSON unescaped.
    // The doubled braces are fmt's spelling of single ones.
    EXPECT_EQ(json::to_json(output.parts), fmt::format(R"([{{"type":"text","text":"{}"}}])", c.error));
  }
}

// ---- the guards -------------------------------------------------------------------------------------

// None of these calls reaches the network: the guard refuses before a connection is made.
TEST(WebFetchGuard, RefusesLocalNamesAndAddresses) {
  ScriptedResolver names;
  names.answer("localhost.", {"127.0.0.1"})
      .answer("two.test", {"93.184.216.34", "127.0.0.1"})
      .answer("mapped.test", {"2606:4700::1111", "::ffff:192.168.0.1"})
      .answer("nat64.test", {"64:ff9b::7f00:1"})
      .answer("sixtofour.test", {"2002:a9fe:a9fe::1"})
      .answer("empty.test", {});
  const WebFetchTool tool(WebFetchSettings{.resolver = names.resolver()});
  struct Case {
    const char* url;
    const char* text;
  };
  // With a trailing dot, `localhost.` is not taken for a local name; it goes on to the lookup and
  // is refused by its address instead. That is why it is the first name the resolver is asked for.
  const Case cases[] = {
      {"http://localhost/", "refused: `localhost` is a local host name (allow it in Settings to fetch)"},
      {"http://LocalHost:8080/", "refused: `localhost` is a local host name (allow it in Settings to fetch)"},
      {"http://printer.local/",
       "refused: `printer.local` is a local host name (allow it in Settings to fetch)"},
      {"http://db.internal/", "refused: `db.internal` is a local host name (allow it in Settings to fetch)"},
      {"http://app.localhost/",
       "refused: `app.localhost` is a local host name (allow it in Settings to fetch)"},
      {"http://localhost./",
       "refused: localhost. resolves to private/loopback/link-local address 127.0.0.1 (SSRF guard)"},
      {"http://127.0.0.1:1/",
       "refused: 127.0.0.1 resolves to private/loopback/link-local address 127.0.0.1 (SSRF guard)"},
      {"http://2130706433/",
       "refused: 127.0.0.1 resolves to private/loopback/link-local address 127.0.0.1 (SSRF guard)"},
      {"http://[::1]/", "refused: ::1 resolves to private/loopback/link-local address ::1 (SSRF guard)"},
      {"http://0.0.0.0/",
       "refused: 0.0.0.0 resolves to private/loopback/link-local address 0.0.0.0 (SSRF guard)"},
      {"http://[::ffff:10.0.0.1]/",
       "refused: ::ffff:a00:1 resolves to private/loopback/link-local address ::ffff:10.0.0.1 (SSRF guard)"},
      {"http://169.254.169.254/latest/meta-data/",
       "refused: 169.254.169.254 resolves to private/loopback/link-local address 169.254.169.254 (SSRF "
       "guard)"},
      {"http://two.test/",
       "refused: two.test resolves to private/loopback/link-local address 127.0.0.1 (SSRF guard)"},
      {"http://mapped.test/",
       "refused: mapped.test resolves to private/loopback/link-local address ::ffff:192.168.0.1 (SSRF "
       "guard)"},
      {"http://nat64.test/",
       "refused: nat64.test resolves to private/loopback/link-local address 64:ff9b::7f00:1 (SSRF guard)"},
      {"http://sixtofour.test/",
       "refused: sixtofour.test resolves to private/loopback/link-local address 2002:a9fe:a9fe::1 (SSRF "
       "guard)"},
      {"http://unknown.test/", "DNS lookup failed for unknown.test: no such name in the test's table"},
      {"http://empty.test/", "no addresses for empty.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The default ToolContext exempts no host, so both guards apply to every case.
    EXPECT_EQ(invoke_tool(tool, args_for(c.url), ToolContext{}), (FetchOutcome{c.text, /*is_error=*/true}));
  }
  // Local names are refused before any lookup; literal addresses need none.
  EXPECT_THAT(names.asked(), ElementsAre("localhost.", "two.test", "mapped.test", "nat64.test",
                                         "sixtofour.test", "unknown.test", "empty.test"));
}

// Gives each test its own loopback server, name table and tool. A test may add names or change the
// exempt hosts after SetUp, and the next fetch uses the new values.
class WebFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = LoopbackServer::start();
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can use
    // `server` without checking it for null.
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
    names.answer("fetch.test", {"127.0.0.1"});
    // Both entries are needed: exemption goes by the host as the URL writes it, and tests use the
    // name as well as the bare address.
    context.exempt_hosts = {"fetch.test", "127.0.0.1"};
  }

  // A URL of the loopback server under the name fetch.test, which only the test's resolver knows.
  std::string url(std::string_view path = "/") const {
    // The port is asked of the running server each time, so expected texts must be built with this
    // function too.
    return fmt::format("http://fetch.test:{}{}", server->port(), path);
  }
  FetchOutcome fetch(std::string_view url, std::stop_token token = {}) const {
    return invoke_tool(tool, args_for(url), context, std::move(token));
  }
  FetchOutcome fetch(std::string_view url, std::uint64_t max_bytes) const {
    return invoke_tool(tool, args_for(url, max_bytes), context);
  }

  std::unique_ptr<LoopbackServer> server;
  // Has to stay above `tool`, whose initialiser calls `names.resolver()`; members are initialised
  // in the order of their declaration. Names answered later are found by the tool as well.
  ScriptedResolver names;
  WebFetchTool tool{WebFetchSettings{.resolver = names.resolver()}};
  ToolContext context;
};

// An exempt host passes both guards; the connection goes to the address the test's resolver gave, which
// the system's resolver could not have found.
TEST_F(WebFetchTest, ExemptHostsAreFetchedAtTheirCheckedAddress) {
  // A reply has to be queued before the fetch that takes it, here and in the tests below.
  server->enqueue(Reply(200).header("Content-Type", "text/plain").send("hello"));
  EXPECT_EQ(fetch(url("/a")), (FetchOutcome{fmt::format("HTTP 200 OK {}\n\nhello", url("/a")), false}));

  server->enqueue(Reply(200).send("by address"));
  const std::string by_address = fmt::format("http://127.0.0.1:{}/", server->port());
  EXPECT_EQ(fetch(by_address),
            (FetchOutcome{fmt::format("HTTP 200 OK {}\n\nby address", by_address), false}));

  // Exemption in any letter case, for a local name too.
  names.answer("localhost", {"127.0.0.1"});
  context.exempt_hosts = {"LOCALHOST"};
  server->enqueue(Reply(200).send("local"));
  const std::string local = fmt::format("http://localhost:{}/", server->port());
  EXPECT_EQ(fetch(local), (FetchOutcome{fmt::format("HTTP 200 OK {}\n\nlocal", local), false}));
  // Three answers and three requests: each fetch reached the server exactly once.
  EXPECT_EQ(server->requests().size(), 3u);
}

TEST_F(WebFetchTest, ConnectsToTheFirstAddressOnly) {
  // Nothing listens on 127.0.0.2 at this port; the server's own address comes second and is not tried.
  names.answer("fetch.test", {"127.0.0.2", "127.0.0.1"});
  const FetchOutcome outcome = fetch(url());
  EXPECT_TRUE(outcome.is_error);
  EXPECT_THAT(outcome.text, StartsWith("request failed: "));
  // The error text alone would not rule out a second attempt; the count of accepted connections
  // does.
  EXPECT_EQ(server->connections_accepted(), 0u);
}

TEST_F(WebFetchTest, SendsTheNormalisedRequest) {
  // The cookie gives the second call something to send back if the tool kept any; the check on
  // requests[1] relies on it.
  server->enqueue(Reply(200).header("Set-Cookie", "session=1").send("one"));
  server->enqueue(Reply(200).send("two"));
  // Normalising drops `./`, lets `b/..` cancel out and encodes the space, so the path becomes
  // /a/c%20d. The fragment shows in the answer but must be missing from the request target checked
  // below.
  const std::string first = fmt::format("HTTP://FETCH.test:{}/a/./b/../c d?q=1#fragment", server->port());
  EXPECT_EQ(fetch(first).text,
            fmt::format("HTTP 200 OK http://fetch.test:{}/a/c%20d?q=1#fragment\n\none", server->port()));
  EXPECT_FALSE(fetch(url()).is_error);
  const auto requests = server->requests();
  // Fatal, because the lines below index both requests.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/a/c%20d?q=1");
  EXPECT_EQ(requests[0].header("host"), fmt::format("fetch.test:{}", server->port()));
  EXPECT_EQ(requests[0].header("user-agent"), "TolvarAgent/0.1 (+https://tolvar.ostrel.com)");
  EXPECT_EQ(requests[0].header("accept"), "*/*");
  // nullopt means that the header is absent, not merely empty.
  EXPECT_EQ(requests[0].header("accept-encoding"), std::nullopt);
  // Each call stands alone: no cookie kept, no connection reused.
  EXPECT_EQ(requests[1].header("cookie"), std::nullopt);
  EXPECT_NE(requests[0].connection, requests[1].connection);
}

TEST_F(WebFetchTest, WritesStatusesFromTheFixedTable) {
  struct Case {
    int status;
    const char* content_type;
    std::string body;
    std::string text;
    bool is_error;
  };
  // The `{}` in each text stands for the URL. 299 and 599 have no name in the table, yet one is a
  // success and the other an error: the flag follows the range of the status, not the table. The
  // 404 shows that an error page is converted from HTML like any other body.
  const Case cases[] = {
      {200, "text/plain", "plain", "HTTP 200 OK {}\n\nplain", false},
      {203, "text/plain", "x", "HTTP 203 Non Authoritative Information {}\n\nx", false},
      {204, nullptr, "", "HTTP 204 No Content {}\n\n", false},
      {299, "text/plain", "odd", "HTTP 299 <unknown status code> {}\n\nodd", false},
      {404, "text/html", "<h1>Not here</h1><p>Sorry</p>", "HTTP 404 Not Found {}\n\nNot here\nSorry", true},
      {418, "text/plain", "short and stout", "HTTP 418 I'm a teapot {}\n\nshort and stout", true},
      {451, "text/plain", "", "HTTP 451 Unavailable For Legal Reasons {}\n\n", true},
      {500, "text/plain", "boom", "HTTP 500 Internal Server Error {}\n\nboom", true},
      {599, "text/plain", "", "HTTP 599 <unknown status code> {}\n\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Reply reply(c.status);
    // A null type sends no Content-Type header at all.
    if (c.content_type) reply.header("Content-Type", c.content_type);
    server->enqueue(std::move(reply.send(c.body)));
    // fmt checks format strings at compile time; `fmt::runtime` is needed because this one comes
    // from the table.
    EXPECT_EQ(fetch(url("/s")), (FetchOutcome{fmt::format(fmt::runtime(c.text), url("/s")), c.is_error}));
  }
}

TEST_F(WebFetchTest, ReportsRedirectsWithoutFollowingThem) {
  struct Case {
    int status;
    std::optional<std::string> location;
    std::string text;
  };
  // 304 has no Location, and the one of 307 holds bytes outside ASCII; both leave the target
  // empty, with two spaces in the text. The tab of 308 is let through. 399 is the upper end of the
  // range that counts as a redirect.
  const Case cases[] = {
      {301, "/next",
       "HTTP 301 Moved Permanently: redirect to /next (not followed; call web_fetch again with that "
       "URL if needed)"},
      {302, "https://example.com/x?y",
       "HTTP 302 Found: redirect to https://example.com/x?y (not followed; call "
       "web_fetch again with that URL if needed)"},
      {304, std::nullopt,
       "HTTP 304 Not Modified: redirect to  (not followed; call web_fetch again with that URL "
       "if needed)"},
      {307, "/caf\xc3\xa9",
       "HTTP 307 Temporary Redirect: redirect to  (not followed; call web_fetch again with "
       "that URL if needed)"},
      {308, "/a\tb",
       "HTTP 308 Permanent Redirect: redirect to /a\tb (not followed; call web_fetch again with "
       "that URL if needed)"},
      {399, "x",
       "HTTP 399 <unknown status code>: redirect to x (not followed; call web_fetch again with that URL "
       "if needed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Reply reply(c.status);
    if (c.location) reply.header("Location", *c.location);
    server->enqueue(std::move(reply.send("body that is not read")));
    // The reply's body must not appear in the text, and a redirect is not an error.
    EXPECT_EQ(fetch(url()), (FetchOutcome{c.text, false}));
  }
  // One request for each case: following `/next` would have added another.
  EXPECT_EQ(server->requests().size(), std::size(cases));
}

TEST_F(WebFetchTest, ConvertsHtmlByContentTypeOrByItsFirstCharacter) {
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    std::string text;
  };
  // Either sign is enough. A body of type text/plain is converted when it starts with `<` after
  // white space, which here includes a no-break space. The JSON body has its `<` further in and
  // stays as it is, and so does `x<br>y` under text/plain.
  const Case cases[] = {
      {"text/html; charset=utf-8", "<p>a</p>b", "a\nb"},
      {"TEXT/HTML", "x<br>y", "x\ny"},
      {"application/xhtml+xml", "x<br>y", "x\ny"},
      {"text/plain", " \n\u00a0<p>a</p>b", "a\nb"},
      {std::nullopt, "<p>a</p>b", "a\nb"},
      {"application/json", R"({"a":"<b>"})", R"({"a":"<b>"})"},
      {"text/plain", "x<br>y", "x<br>y"},
      // A content type with a byte that is not visible ASCII counts as missing.
      {"text/html\x01", "x<br>y", "x<br>y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply reply(200);
    if (c.content_type) reply.header("Content-Type", *c.content_type);
    server->enqueue(std::move(reply.send(c.body)));
    EXPECT_EQ(fetch(url()).text, fmt::format("HTTP 200 OK {}\n\n{}", url(), c.text));
  }
}

TEST_F(WebFetchTest, ReadsTheBodyUpToTheByteLimit) {
  struct Case {
    const char* what;
    std::string args;
    std::string body;
    std::string text;
  };
  const std::string u = url();
  // The first two cases sit on either side of the edge: 10 bytes at a limit of 10 are marked, 9
  // are not. In the fourth, the cut falls between C3 and A9, and the lone C3 becomes U+FFFD. The
  // bodies of the ignored limits come back whole, so 2.5 is not rounded to 2 and -3 is not an
  // error.
  const Case cases[] = {
      {"exactly the limit", args_for(u, 10), "0123456789", "0123456789\n[truncated at 10 bytes]"},
      {"one byte under", args_for(u, 10), "012345678", "012345678"},
      {"over the limit", args_for(u, 4), "0123456789", "0123\n[truncated at 4 bytes]"},
      {"a character cut by the limit", args_for(u, 4), "abc\xc3\xa9",
       "abc\xef\xbf\xbd\n[truncated at 4 bytes]"},
      {"a limit above the cap", args_for(u, 5000000), "small", "small"},
      {"a fractional limit is ignored", fmt::format(R"({{"url":"{}","max_bytes":2.5}})", u), "0123", "0123"},
      {"a negative limit is ignored", fmt::format(R"({{"url":"{}","max_bytes":-3}})", u), "0123", "0123"},
      {"Latin-1 is not UTF-8", args_for(u), "caf\xe9 cr\xe8me",
       "caf\xef\xbf\xbd cr\xef\xbf\xbd"
       "me"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server->enqueue(Reply(200).header("Content-Type", "text/plain").send(c.body));
    // The schema would refuse some of these; invoke copes with them all the same.
    EXPECT_EQ(invoke_tool(tool, c.args, context),
              (FetchOutcome{fmt::format("HTTP 200 OK {}\n\n{}", u, c.text), false}));
  }
}

TEST_F(WebFetchTest, StopsReadingAtTwoMebibytes) {
  // 6u << 20 is 6291456 bytes, three times the cap, so the tool has to stop well before the end.
  server->enqueue(Reply(200).header("Content-Type", "text/plain").fill(6u << 20));
  const FetchOutcome outcome = fetch(url());
  const std::string head = fmt::format("HTTP 200 OK {}\n\n", url());
  const std::string marker = "\n[truncated at 2097152 bytes]";
  // Checked first and fatally: the exact size shows that neither more nor less than the cap was
  // kept. The checks below only look at both ends, and on failure EXPECT_TRUE prints the
  // expression instead of two mebibytes of text.
  ASSERT_EQ(outcome.text.size(), head.size() + 2097152 + marker.size());
  EXPECT_TRUE(outcome.text.starts_with(head));
  EXPECT_TRUE(outcome.text.ends_with("x" + marker));
  EXPECT_FALSE(outcome.is_error);
}

TEST_F(WebFetchTest, ReportsFailuresOfTheExchange) {
  // The head promises 100 bytes, but the connection ends after 5. The status has arrived by then,
  // so the failure belongs to reading the body and not to the request.
  server->enqueue(Reply(200).content_length(100).send("short").abort());
  const FetchOutcome cut = fetch(url());
  EXPECT_TRUE(cut.is_error);
  EXPECT_THAT(cut.text, StartsWith("read failed: "));

  names.answer("closed.test", {"127.0.0.1"});
  // Without the exemption the guard would refuse the loopback address, and the failed connection
  // would never be reached.
  context.exempt_hosts.push_back("closed.test");
  const FetchOutcome refused = fetch("http://closed.test:1/");
  EXPECT_TRUE(refused.is_error);
  EXPECT_THAT(refused.text, StartsWith("request failed: "));
}

// The run stops the call while the server holds its answer back: the call ends at once with "cancelled".
TEST_F(WebFetchTest, EndsWithCancelledWhenStopped) {
  // The two rounds stop the call at different places in the tool: while it opens the request, and
  // while it waits for the next chunk. Both must give the same text.
  for (bool during_body : {false, true}) {
    SCOPED_TRACE(during_body ? "while reading the body" : "while waiting for the head");
    // Neither reply can complete in time: the stalled one still owes 96 of its 100 bytes, and the
    // late head comes after 60 s, past the 30 s limit of the exchange.
    if (during_body)
      server->enqueue(Reply(200).content_length(100).send("part").stall());
    else
      server->enqueue(Reply(200).delay_head(60s).send("late"));
    std::stop_source stop;
    // The future is declared after `stop`, so it is destroyed first, and the destructor of a
    // std::async future waits for the call. The references captured here stay valid even when an
    // assertion leaves the loop early.
    auto call = std::async(std::launch::async, [&] { return fetch(url(), stop.get_token()); });
    // The server counts requests over both rounds, so the second round waits for two. Without the
    // wait, the stop could come before the request was sent.
    ASSERT_TRUE(server->wait_for_requests(during_body ? 2 : 1, 30s));
    stop.request_stop();
    // A bound on "at once": a cancellation that did not work waits for the 30 s limit of the exchange.
    ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(call.get(), (FetchOutcome{"cancelled", true}));
  }
}

// Proxies from the environment stay in force for hosts elsewhere: users behind one need it for every
// fetch. The test's resolver gives proxied.invalid a public address, which the guard lets pass; the
// proxy, which resolves the name itself, cannot, and says so. An exempt host of this machine is fetched
// past the proxy.
TEST_F(WebFetchTest, GoesThroughTheProxyOfTheEnvironmentToHostsElsewhere) {
  auto proxy = tolvar::testing::Tinyproxy::start();
  ASSERT_TRUE(proxy.has_value()) << proxy.error();
  // Set only now, because the proxy's URL is known once it has started, and before the first
  // fetch, which has to find it.
  tolvar::testing::ScopedEnv http_proxy("http_proxy", (*proxy)->url());
  // This host is not exempt, so the call goes through both guards. Names under .invalid are
  // reserved and never resolve in DNS, so the proxy's failure shows that it was given the name and
  // not the address from this table.
  names.answer("proxied.invalid", {"192.0.2.10"});
  const FetchOutcome elsewhere = fetch("http://proxied.invalid/p");
  // The 500 is the proxy's own reply. It reaches the tool as an ordinary HTTP answer, so the text
  // starts with a status and not with "request failed".
  EXPECT_THAT(elsewhere.text, StartsWith("HTTP 500 "));
  EXPECT_THAT(elsewhere.text, HasSubstr("Tinyproxy was unable to connect"));

  server->enqueue(Reply(200).send("direct"));
  const std::string by_address = fmt::format("http://127.0.0.1:{}/p", server->port());
  EXPECT_EQ(fetch(by_address), (FetchOutcome{fmt::format("HTTP 200 OK {}\n\ndirect", by_address), false}));
  ASSERT_EQ(server->requests().size(), 1u);
  // Via is the header a proxy adds to what it forwards; its absence shows that the request came
  // straight from the tool.
  EXPECT_FALSE(server->requests()[0].header("via").has_value());
}

}  // namespace
