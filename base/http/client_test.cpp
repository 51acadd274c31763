#include "base/http/client.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/runtime/manual_clock.h"
#include "testing/loopback_server.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"
#include "testing/stalled_lookup.h"
#include "testing/tinyproxy.h"
#include "testing/without_proxies.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using ::testing::Optional;
using tolvar::base::http::Client;
using tolvar::base::http::ClientOptions;
using tolvar::base::http::Header;
using tolvar::base::http::HttpError;
using tolvar::base::http::Method;
using tolvar::base::http::Redirects;
using tolvar::base::http::Request;
using tolvar::base::http::ResponseStream;
using tolvar::testing::IsOk;
using tolvar::testing::LoopbackServer;
using tolvar::testing::Reply;
using tolvar::testing::ScopedEnv;
using tolvar::testing::StalledListener;
using Clock = std::chrono::steady_clock;

// A generous bound on "at once": a lost wakeup would leave the wait to its 10 s poll cap.
constexpr auto kPrompt = 5s;
// Long enough never to end a test that works; a test whose cancellation failed ends with Timeout.
constexpr auto kSafetyTimeout = 60s;

MATCHER_P(FailsWith, kind, "fails with " + ::testing::PrintToString(kind)) {
  if (arg.has_value()) {
    *result_listener << "holds a value";
    return false;
  }
  *result_listener << "fails with " << ::testing::PrintToString(arg.error());
  return arg.error().kind == kind;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = LoopbackServer::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
  }

  static Request get(std::string url) { return Request{.method = Method::Get, .url = std::move(url)}; }

  std::unique_ptr<LoopbackServer> server;
  Client client{ClientOptions{
      .user_agent = "TolvarAgent/0.1.0", .connect_timeout = kSafetyTimeout, .total_timeout = kSafetyTimeout}};
};

// Reads the body to its end with next_chunk, failing the test on an error.
std::string drain(ResponseStream& stream) {
  std::string body;
  for (;;) {
    auto chunk = stream.next_chunk();
    EXPECT_THAT(chunk, IsOk());
    if (!chunk || !*chunk) return body;
    EXPECT_FALSE((*chunk)->empty());
    body += **chunk;
  }
}

TEST_F(HttpClientTest, SendsTheRequestAndStreamsTheReply) {
  server->enqueue(Reply(200)
                      .header("content-type", "text/event-stream")
                      .chunked()
                      .send("data: a\n\n")
                      .pause(20ms)
                      .send("data: b\n\n")
                      .pause(20ms)
                      .send("data: [DONE]\n\n"));

  Request request{
      .method = Method::Post,
      .url = server->url("/v1/chat/completions?x=1"),
      .headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}, {"X-Empty", ""}},
      .body = R"({"stream":true})"};
  auto stream = client.open(std::move(request), {});
  ASSERT_THAT(stream, IsOk());
  EXPECT_EQ(stream->head().status, 200);
  EXPECT_THAT(stream->head().header("Content-Type"), Optional(std::string_view("text/event-stream")));
  EXPECT_EQ(stream->head().remote_ip, "127.0.0.1");
  EXPECT_EQ(drain(*stream), "data: a\n\ndata: b\n\ndata: [DONE]\n\n");
  // The end stays the end.
  EXPECT_THAT(stream->next_chunk(), tolvar::testing::IsOkAndHolds(std::optional<std::string>()));

  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& seen = requests[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/v1/chat/completions");
  EXPECT_EQ(seen.query, "x=1");
  EXPECT_EQ(seen.body, R"({"stream":true})");
  EXPECT_THAT(seen.header("user-agent"), Optional(std::string_view("TolvarAgent/0.1.0")));
  EXPECT_THAT(seen.header("authorization"), Optional(std::string_view("Bearer k")));
  EXPECT_THAT(seen.header("content-type"), Optional(std::string_view("application/json")));
  EXPECT_THAT(seen.header("x-empty"), Optional(std::string_view("")));
  EXPECT_EQ(seen.header("expect"), std::nullopt);
  EXPECT_EQ(seen.header("accept-encoding"), std::nullopt);
}

TEST_F(HttpClientTest, AnErrorReplySurfacesStatusAndRetryAfter) {
  server->enqueue(Reply(429).header("Retry-After", "7").send(R"({"error":"slow down"})"));
  auto reply = client.fetch(get(server->url("/v1/chat/completions")), {}, 1 << 20);
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(reply->head.status, 429);
  EXPECT_THAT(reply->head.header("retry-after"), Optional(std::string_view("7")));
  EXPECT_EQ(reply->body, R"({"error":"slow down"})");
}

// A host name goes through libcurl's resolver thread rather than straight to the address.
TEST_F(HttpClientTest, ResolvesHostNames) {
  server->enqueue(Reply(200).send("named"));
  auto reply = client.fetch(get(fmt::format("http://localhost:{}/", server->port())), {}, 1 << 20);
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(reply->body, "named");
  EXPECT_EQ(reply->head.remote_ip, "127.0.0.1");
}

// A pinned address stands in for DNS: a name nobody can resolve reaches the server, and the request
// still names the host of the URL. A URL that names the pinned address itself goes there too.
TEST_F(HttpClientTest, APinnedHostGoesToItsAddress) {
  struct Case {
    const char* pinned_host;
    const char* url_host;
  };
  const Case cases[] = {{"pinned.invalid", "Pinned.INVALID"}, {"127.0.0.1", "127.0.0.1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url_host);
    server->enqueue(Reply(200).send("pinned"));
    ClientOptions options = client.options();
    options.pinned_address = {.host = c.pinned_host, .port = server->port(), .address = "127.0.0.1"};
    auto reply =
        Client(options).fetch(get(fmt::format("http://{}:{}/x", c.url_host, server->port())), {}, 1000);
    ASSERT_THAT(reply, IsOk());
    EXPECT_EQ(reply->body, "pinned");
    EXPECT_EQ(reply->head.remote_ip, "127.0.0.1");
    ASSERT_FALSE(server->requests().empty());
    EXPECT_THAT(server->requests().back().header("host"),
                Optional(std::string_view(fmt::format("{}:{}", c.url_host, server->port()))));
  }
}

// Anything but the pinned host and port, or a URL naming an address other than the pinned one, is
// refused before a connection is made: it would be looked up, or go, elsewhere.
TEST_F(HttpClientTest, APinRefusesAnyOtherHostOrPort) {
  const std::uint16_t port = server->port();
  struct Case {
    const char* host;
    const char* address;
    std::string url;
  };
  const Case cases[] = {
      {"pinned.invalid", "127.0.0.1", fmt::format("http://other.invalid:{}/", port)},
      {"pinned.invalid", "127.0.0.1", fmt::format("http://pinned.invalid:{}/", port + 1)},
      {"pinned.invalid", "127.0.0.1", "http://pinned.invalid/"},
      {"pinned.invalid", "127.0.0.1", fmt::format("http://127.0.0.1:{}/", port)},
      {"pinned.invalid", "not an address", fmt::format("http://pinned.invalid:{}/", port)},
      {"127.0.0.1", "127.0.0.2", fmt::format("http://127.0.0.1:{}/", port)},
      {"::1", "127.0.0.1", fmt::format("http://[::1]:{}/", port)},
      {"::1", "::1", fmt::format("http://[::2]:{}/", port)},
      {"fe80::1", "fe80::1", fmt::format("http://[fe80::1%25lo]:{}/", port)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} pinned to {}: {}", c.host, c.address, c.url));
    ClientOptions options = client.options();
    options.pinned_address = {.host = c.host, .port = port, .address = c.address};
    EXPECT_THAT(Client(options).open(get(c.url), {}), FailsWith(HttpError::Kind::BadRequest));
  }
  EXPECT_EQ(server->connections_accepted(), 0u);
}

// A head is held whole until it ends, so its size must be bounded: a peer that sends header lines
// without end fails the request instead of filling memory (libcurl stops at 300 KiB of headers).
TEST_F(HttpClientTest, RefusesAnEndlessHead) {
  Reply reply(200);
  for (int i = 0; i < 600; ++i)
    reply.header(fmt::format("x-filler-{}", i), std::string(4000, 'h'));
  server->enqueue(std::move(reply.send("body")));
  auto failed = client.fetch(get(server->url("/")), {}, 1000);
  EXPECT_THAT(failed, FailsWith(HttpError::Kind::Transfer));
}

TEST_F(HttpClientTest, PostWithoutContentTypeIsNotLabelledAForm) {
  server->enqueue(Reply(200));
  ASSERT_THAT(client.fetch(Request{.method = Method::Post, .url = server->url(), .body = "x"}, {}, 0),
              IsOk());
  EXPECT_EQ(server->requests().at(0).header("content-type"), std::nullopt);
}

// Nothing that cannot travel safely is sent: the server never even sees a connection.
TEST_F(HttpClientTest, RefusesBadRequestsBeforeConnecting) {
  struct Case {
    const char* name;
    std::string url;
    std::vector<Header> headers;
    std::string user_agent;
    HttpError::Kind kind;
  };
  const std::string port = std::to_string(server->port());
  const Case cases[] = {
      {"file URL", "file:///etc/passwd", {}, "", HttpError::Kind::BadRequest},
      {"ftp URL to the server", "ftp://127.0.0.1:" + port + "/", {}, "", HttpError::Kind::BadRequest},
      {"host and port without a scheme", "127.0.0.1:" + port, {}, "", HttpError::Kind::InvalidUrl},
      {"CRLF in a header value",
       server->url(),
       {{"X-Api-Key", "k\r\nX-Injected: 1"}},
       "",
       HttpError::Kind::BadRequest},
      {"LF in a header value",
       server->url(),
       {{"Authorization", "Bearer k\n"}},
       "",
       HttpError::Kind::BadRequest},
      {"NUL in a header value",
       server->url(),
       {{"X-A", std::string("a\0b", 3)}},
       "",
       HttpError::Kind::BadRequest},
      {"header name with a blank", server->url(), {{"X A", "1"}}, "", HttpError::Kind::BadRequest},
      {"empty header name", server->url(), {{"", "1"}}, "", HttpError::Kind::BadRequest},
      {"line break in the user agent", server->url(), {}, "agent\r\nX: 1", HttpError::Kind::BadRequest},
      {"unparsable URL", "http://[::1", {}, "", HttpError::Kind::InvalidUrl},
      {"NUL in the URL", server->url() + std::string("\0x", 2), {}, "", HttpError::Kind::InvalidUrl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client custom(ClientOptions{.user_agent = c.user_agent});
    Request request{.method = Method::Get, .url = c.url, .headers = c.headers};
    EXPECT_THAT(custom.open(request, {}), FailsWith(c.kind));
  }
  auto file = client.open(get("file:///etc/passwd"), {});
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message, "unsupported URL scheme `file`: only http and https are allowed");

  // A good request to the same server is its first connection.
  server->enqueue(Reply(200));
  EXPECT_THAT(client.fetch(get(server->url()), {}, 0), IsOk());
  EXPECT_EQ(server->connections_accepted(), 1u);
}

TEST_F(HttpClientTest, AStoppedTokenSendsNothing) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THAT(client.open(get(server->url()), stop.get_token()), FailsWith(HttpError::Kind::Cancelled));
  server->enqueue(Reply(200));
  EXPECT_THAT(client.fetch(get(server->url()), {}, 0), IsOk());
  EXPECT_EQ(server->connections_accepted(), 1u);
}

// The token ends every wait at once: while connecting, while waiting for the head and mid-body.
TEST_F(HttpClientTest, CancelsAStalledConnect) {
  auto listener = StalledListener::start();
  ASSERT_TRUE(listener.has_value()) << listener.error();
  std::stop_source stop;
  Clock::time_point stopped_at;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stopped_at = Clock::now();
    stop.request_stop();
  });
  auto stream = client.open(get((*listener)->url()), stop.get_token());
  EXPECT_THAT(stream, FailsWith(HttpError::Kind::Cancelled));
  stopper.join();
  EXPECT_LT(Clock::now() - stopped_at, kPrompt);
}

TEST_F(HttpClientTest, AStalledConnectTimesOut) {
  auto listener = StalledListener::start();
  ASSERT_TRUE(listener.has_value()) << listener.error();
  Client impatient(ClientOptions{.connect_timeout = 200ms});
  EXPECT_THAT(impatient.open(get((*listener)->url()), {}), FailsWith(HttpError::Kind::Timeout));
}

TEST_F(HttpClientTest, CancelsWhileWaitingForTheHead) {
  server->enqueue(Reply(200).no_answer());
  std::stop_source stop;
  Clock::time_point stopped_at;
  std::jthread stopper([&] {
    server->wait_for_requests(1, 10s);
    stopped_at = Clock::now();
    stop.request_stop();
  });
  EXPECT_THAT(client.open(get(server->url()), stop.get_token()), FailsWith(HttpError::Kind::Cancelled));
  stopper.join();
  EXPECT_LT(Clock::now() - stopped_at, kPrompt);
  EXPECT_TRUE(server->wait_for_peer_closes(1, 10s));
}

TEST_F(HttpClientTest, CancelsAStalledBody) {
  server->enqueue(Reply(200).chunked().send("first").stall());
  std::stop_source stop;
  auto stream = client.open(get(server->url()), stop.get_token());
  ASSERT_THAT(stream, IsOk());
  EXPECT_THAT(stream->next_chunk(), tolvar::testing::IsOkAndHolds(std::optional<std::string>("first")));

  Clock::time_point stopped_at;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stopped_at = Clock::now();
    stop.request_stop();
  });
  EXPECT_THAT(stream->next_chunk(), FailsWith(HttpError::Kind::Cancelled));
  stopper.join();
  EXPECT_LT(Clock::now() - stopped_at, kPrompt);
  // Cancelled for good.
  EXPECT_THAT(stream->next_chunk(), FailsWith(HttpError::Kind::Cancelled));
}

TEST_F(HttpClientTest, AStalledBodyRunsIntoTheTotalTimeout) {
  server->enqueue(Reply(200).chunked().send("first").stall());
  Client impatient(ClientOptions{.total_timeout = 300ms});
  // The limit runs on the real clock, so a loaded machine may reach it before the first chunk (or the
  // head) is read; whatever arrives before it is the body's start, and the transfer ends in the timeout.
  auto stream = impatient.open(get(server->url()), {});
  if (!stream) {
    EXPECT_THAT(stream, FailsWith(HttpError::Kind::Timeout));
    return;
  }
  auto chunk = stream->next_chunk();
  if (chunk) {
    EXPECT_EQ(*chunk, std::optional<std::string>("first"));
    chunk = stream->next_chunk();
  }
  EXPECT_THAT(chunk, FailsWith(HttpError::Kind::Timeout));
}

TEST_F(HttpClientTest, DroppingTheStreamClosesTheConnection) {
  server->enqueue(Reply(200).chunked().send("first").stall());
  {
    auto stream = client.open(get(server->url()), {});
    ASSERT_THAT(stream, IsOk());
    EXPECT_THAT(stream->next_chunk(), IsOk());
    EXPECT_EQ(server->peer_closes(), 0u);
  }
  EXPECT_TRUE(server->wait_for_peer_closes(1, 10s));
}

TEST_F(HttpClientTest, AReaderThatStopsMakesTheServerWritesBlock) {
  constexpr std::uint64_t kBody = std::uint64_t{1} << 30;
  server->enqueue(Reply(200).fill(kBody, 65536));
  {
    auto stream = client.open(get(server->url()), {});
    ASSERT_THAT(stream, IsOk());
    ASSERT_THAT(stream->next_chunk(), IsOk());

    ASSERT_TRUE(server->wait_for_blocked_write(10s));
    const std::uint64_t written = server->bytes_written();
    EXPECT_LT(written, kBody);
    // Reading again lets the server go on.
    std::uint64_t read = 0;
    while (read < (std::uint64_t{16} << 20)) {
      auto chunk = stream->next_chunk();
      ASSERT_THAT(chunk, IsOk());
      ASSERT_TRUE(chunk->has_value());
      read += (*chunk)->size();
    }
    EXPECT_GT(server->bytes_written(), written);
  }
  // Dropped mid-body: the connection closes and the blocked write fails.
  EXPECT_TRUE(server->wait_for_peer_closes(1, 10s));
}

// A body that piles up while nobody reads comes out whole and in order once reading resumes, though
// the transfer pauses and resumes many times on the way.
TEST_F(HttpClientTest, ABodyHeldBackByTheReaderArrivesIntact) {
  std::string body;
  for (int i = 0; body.size() < (std::size_t{8} << 20); ++i)
    body += fmt::format("{:07x}\n", i);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    Reply reply(200);
    if (chunked) reply.chunked();
    for (std::size_t at = 0; at < body.size(); at += 65536)
      reply.send(body.substr(at, 65536));
    server->enqueue(std::move(reply));
    auto stream = client.open(get(server->url()), {});
    ASSERT_THAT(stream, IsOk());
    ASSERT_TRUE(server->wait_for_blocked_write(10s));
    EXPECT_TRUE(drain(*stream) == body) << "the body differs";
  }
}

TEST_F(HttpClientTest, ABodyCutShortIsATransferErrorAfterItsBytes) {
  struct Case {
    const char* name;
    Reply reply;
  };
  Case cases[] = {
      {"content-length", Reply(200).content_length(100).send("partial").pause(20ms).abort()},
      {"chunked", Reply(200).chunked().send("partial").pause(20ms).abort()},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->enqueue(c.reply);
    auto stream = client.open(get(server->url()), {});
    ASSERT_THAT(stream, IsOk());
    std::string got;
    std::expected<std::optional<std::string>, HttpError> chunk;
    while ((chunk = stream->next_chunk()) && *chunk)
      got += **chunk;
    EXPECT_EQ(got, "partial");
    EXPECT_THAT(chunk, FailsWith(HttpError::Kind::Transfer));
    EXPECT_FALSE(chunk.error().message.empty());
  }
}

TEST_F(HttpClientTest, ReadToEndEnforcesTheCap) {
  for (int i = 0; i < 3; ++i)
    server->enqueue(Reply(200).chunked().send("12345").send("67890"));
  auto exact = client.fetch(get(server->url()), {}, 10);
  ASSERT_THAT(exact, IsOk());
  EXPECT_EQ(exact->body, "1234567890");
  EXPECT_THAT(client.fetch(get(server->url()), {}, 9), FailsWith(HttpError::Kind::TooLarge));
  EXPECT_THAT(client.fetch(get(server->url()), {}, 0), FailsWith(HttpError::Kind::TooLarge));
}

TEST_F(HttpClientTest, RedirectsAreHandedOverUnlessFollowed) {
  auto redirect = [&] { return Reply(302).header("Location", "/next").send("moved"); };
  server->enqueue(redirect());
  auto handed = client.fetch(get(server->url("/start")), {}, 1 << 20);
  ASSERT_THAT(handed, IsOk());
  EXPECT_EQ(handed->head.status, 302);
  EXPECT_THAT(handed->head.header("location"), Optional(std::string_view("/next")));
  EXPECT_EQ(handed->body, "moved");

  server->enqueue(redirect());
  server->enqueue(Reply(200).header("X-Final", "yes").send("there"));
  Client following(ClientOptions{.redirects = Redirects::Follow});
  auto followed = following.fetch(get(server->url("/start")), {}, 1 << 20);
  ASSERT_THAT(followed, IsOk());
  EXPECT_EQ(followed->head.status, 200);
  EXPECT_THAT(followed->head.header("x-final"), Optional(std::string_view("yes")));
  EXPECT_EQ(followed->head.header("location"), std::nullopt);
  EXPECT_EQ(followed->body, "there");
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].path, "/next");

  // Another scheme is refused on a redirect too.
  server->enqueue(Reply(302).header("Location", "file:///etc/passwd"));
  EXPECT_THAT(following.fetch(get(server->url("/start")), {}, 1 << 20), FailsWith(HttpError::Kind::Transfer));
}

// Stops land at random moments of a streamed reply: every outcome is a complete body or Cancelled.
TEST_F(HttpClientTest, StopsRacingTheTransferEndCleanly) {
  server->set_handler([](const tolvar::testing::RecordedRequest&) {
    Reply reply(200);
    reply.chunked();
    for (int i = 0; i < 5; ++i)
      reply.send("data: x\n\n").pause(2ms);
    return reply;
  });
  std::mt19937 random(7);
  std::uniform_int_distribution<int> delay_us(0, 12'000);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    std::stop_source stop;
    std::jthread stopper([&stop, wait = std::chrono::microseconds(delay_us(random))] {
      std::this_thread::sleep_for(wait);
      stop.request_stop();
    });
    auto stream = client.open(get(server->url()), stop.get_token());
    std::string body;
    std::expected<std::optional<std::string>, HttpError> chunk;
    if (stream) {
      while ((chunk = stream->next_chunk()) && *chunk)
        body += **chunk;
    }
    const std::optional<HttpError> failure = !stream  ? std::optional(stream.error())
                                             : !chunk ? std::optional(chunk.error())
                                                      : std::nullopt;
    if (failure) {
      EXPECT_EQ(failure->kind, HttpError::Kind::Cancelled) << failure->message;
    } else {
      EXPECT_EQ(body.size(), 5 * std::string("data: x\n\n").size());
    }
  }
}

// --- the idle limit -----------------------------------------------------------------------------

constexpr auto kIdle = std::chrono::minutes(1);

TEST_F(HttpClientTest, AServerThatNeverAnswersRunsIntoTheIdleLimit) {
  tolvar::base::runtime::ManualClock clock;
  server->enqueue(Reply(200).no_answer());
  auto failure =
      tolvar::testing::run_until_given_up(*server, clock, kIdle, [&]() -> std::optional<HttpError> {
        auto stream =
            client.open(get(server->url()), {}, tolvar::base::http::IdleLimit{kIdle, &clock.monotonic()});
        if (stream) return std::nullopt;
        return stream.error();
      });
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, HttpError::Kind::Timeout);
  EXPECT_EQ(failure->message, "nothing received for 60 s");
}

TEST_F(HttpClientTest, ABodyThatStallsRunsIntoTheIdleLimitAfterItsBytes) {
  tolvar::base::runtime::ManualClock clock;
  server->enqueue(Reply(200).chunked().send("first").stall());
  auto opened = client.open(get(server->url()), {}, tolvar::base::http::IdleLimit{kIdle, &clock.monotonic()});
  ASSERT_THAT(opened, IsOk());
  std::optional<ResponseStream> stream(std::move(*opened));
  EXPECT_THAT(stream->next_chunk(), tolvar::testing::IsOkAndHolds(std::optional<std::string>("first")));
  auto chunk = tolvar::testing::run_until_given_up(*server, clock, kIdle, [&] {
    auto next = stream->next_chunk();
    stream.reset();  // closes the connection, which tells the driver it is over
    return next;
  });
  EXPECT_THAT(chunk, FailsWith(HttpError::Kind::Timeout));
  if (!chunk) {
    EXPECT_EQ(chunk.error().message, "nothing received for 60 s");
  }
}

// The limit is on the peer: a caller that takes its time between reads is not cut off, however long
// it takes, and a stop of the caller's own stays a cancellation.
TEST_F(HttpClientTest, TheIdleLimitRestsWhileTheCallerHoldsTheReply) {
  tolvar::base::runtime::ManualClock clock;
  const tolvar::base::http::IdleLimit idle{kIdle, &clock.monotonic()};
  server->enqueue(Reply(200).chunked().send("first").pause(50ms).send("second"));
  {
    auto stream = client.open(get(server->url()), {}, idle);
    ASSERT_THAT(stream, IsOk());
    auto first = stream->next_chunk();
    ASSERT_THAT(first, IsOk());
    ASSERT_TRUE(first->has_value());
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(10 * kIdle);
    // The timer looked at the time and waits on: it did not expire.
    ASSERT_TRUE(clock.wait_for_future_waiter());
    EXPECT_EQ(**first + drain(*stream), "firstsecond");
  }

  server->enqueue(Reply(200).chunked().send("first").stall());
  std::stop_source stop;
  auto stream = client.open(get(server->url()), stop.get_token(), idle);
  ASSERT_THAT(stream, IsOk());
  EXPECT_THAT(stream->next_chunk(), IsOk());
  stop.request_stop();
  EXPECT_THAT(stream->next_chunk(), FailsWith(HttpError::Kind::Cancelled));
}

// --- proxies from the environment ---------------------------------------------------------------

// A host that no resolver knows (.invalid never resolves): a request to it that reaches tinyproxy is
// answered by tinyproxy, which cannot reach it either; one sent past the proxy fails to resolve it.
constexpr const char* kElsewhere = "http://proxied.invalid/models";

// Whether a request to kElsewhere went through the test's tinyproxy.
bool answered_by_tinyproxy(const std::expected<tolvar::base::http::Response, HttpError>& reply) {
  if (!reply) return false;
  return std::string(reply->head.header("server").value_or("")).starts_with("tinyproxy");
}

// http_proxy and HTTP_PROXY both name the proxy of plain http, the lower-case one first; all_proxy and
// ALL_PROXY stand in for them; a variable that is set but empty counts as unset, as curl has it, and
// NO_PROXY sends a host past every proxy.
TEST_F(HttpClientTest, TakesTheProxyOfTheEnvironmentAsCurlDoes) {
  auto proxy = tolvar::testing::Tinyproxy::start();
  ASSERT_TRUE(proxy) << proxy.error();
  const std::string proxy_url = (*proxy)->url();
  const std::optional<std::string> unset;
  struct Case {
    std::optional<std::string> lower;
    std::optional<std::string> upper;
    std::optional<std::string> all;
    std::optional<std::string> no_proxy;
    bool through_proxy;
  };
  const Case cases[] = {
      {proxy_url, unset, unset, unset, true},
      {unset, proxy_url, unset, unset, true},
      {"", proxy_url, unset, unset, true},
      {unset, proxy_url, unset, "proxied.invalid", false},
      {unset, "", unset, unset, false},
      {"", "", unset, unset, false},
      {unset, unset, proxy_url, unset, true},
      {"", unset, proxy_url, unset, true},
      {unset, "", proxy_url, unset, true},
      {"", "", proxy_url, unset, true},
      {unset, "", proxy_url, "proxied.invalid", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("http_proxy={} HTTP_PROXY={} ALL_PROXY={} NO_PROXY={}",
                             c.lower.value_or("(unset)"), c.upper.value_or("(unset)"),
                             c.all.value_or("(unset)"), c.no_proxy.value_or("(unset)")));
    ScopedEnv lower("http_proxy", c.lower);
    ScopedEnv upper("HTTP_PROXY", c.upper);
    ScopedEnv all("ALL_PROXY", c.all);
    ScopedEnv no_proxy("NO_PROXY", c.no_proxy);
    const auto reply = client.fetch(get(kElsewhere), {}, 1 << 20);
    EXPECT_EQ(answered_by_tinyproxy(reply), c.through_proxy);
    if (!c.through_proxy) {
      EXPECT_THAT(reply, FailsWith(HttpError::Kind::Connect));
    }
  }
}

// A request to this machine goes past every proxy, whatever the environment names: by a loopback address,
// by localhost or a name under it, or by a name pinned to a loopback address. Through a proxy its
// headers (a provider key among them) would leave the machine, and the server would not be reached.
TEST_F(HttpClientTest, ReachesThisMachineWithoutAProxy) {
  auto proxy = tolvar::testing::Tinyproxy::start();
  ASSERT_TRUE(proxy) << proxy.error();
  std::vector<std::unique_ptr<ScopedEnv>> variables;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    variables.push_back(std::make_unique<ScopedEnv>(name, (*proxy)->url()));
  struct Case {
    std::string url;
    std::optional<std::string> pinned_to;
  };
  const Case cases[] = {
      {fmt::format("http://127.0.0.1:{}/models", server->port()), std::nullopt},
      {fmt::format("http://localhost:{}/models", server->port()), std::nullopt},
      {fmt::format("http://LocalHost:{}/models", server->port()), std::nullopt},
      {fmt::format("http://models.localhost:{}/models", server->port()), std::nullopt},
      {fmt::format("http://[::ffff:127.0.0.1]:{}/models", server->port()), std::nullopt},
      {fmt::format("http://fetch.test:{}/models", server->port()), "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Client pinned_client(ClientOptions{
        .user_agent = "TolvarAgent/0.1.0",
        .connect_timeout = kSafetyTimeout,
        .total_timeout = kSafetyTimeout,
        .pinned_address = c.pinned_to
                              ? std::optional(tolvar::base::http::PinnedAddress{
                                    .host = "fetch.test", .port = server->port(), .address = *c.pinned_to})
                              : std::nullopt});
    server->enqueue(Reply(200).send("answered"));
    Request request = get(c.url);
    request.headers.push_back(Header{.name = "Authorization", .value = "Bearer sk-local"});
    auto reply = pinned_client.fetch(std::move(request), {}, 1 << 20);
    ASSERT_THAT(reply, IsOk());
    EXPECT_EQ(reply->body, "answered");
    ASSERT_FALSE(server->requests().empty());
    // tinyproxy marks what it forwards.
    EXPECT_FALSE(server->requests().back().header("via").has_value());
  }
}

}  // namespace
