// Kept connections: a request that ran to its end leaves its connection for the next request to the
// same origin; requests at the same time never share one; a pinned request keeps nothing.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/http/connection_pool.h"
#include "testing/loopback_server.h"
#include "testing/matchers.h"
#include "testing/without_proxies.h"

namespace {

using namespace std::chrono_literals;
using tolvar::base::http::Client;
using tolvar::base::http::ClientOptions;
using tolvar::base::http::Method;
using tolvar::base::http::PinnedAddress;
using tolvar::base::http::Request;
using tolvar::base::http::ResponseStream;
using tolvar::testing::IsOk;
using tolvar::testing::LoopbackServer;
using tolvar::testing::Reply;

// Long enough never to end a test that works.
constexpr auto kLongerThanAnyWorkingCall = 60s;

class KeptConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = LoopbackServer::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
  }

  Request get(std::string_view path = "/") const {
    return Request{.method = Method::Get, .url = server->url(path)};
  }
  Request post(std::string body) const {
    return Request{
        .method = Method::Post, .url = server->url("/v1/chat/completions"), .body = std::move(body)};
  }
  void fetch_ok(const Client& with, Request request) {
    auto response = with.fetch(std::move(request), {}, 1 << 20);
    ASSERT_THAT(response, IsOk());
    EXPECT_EQ(response->head.status, 200);
  }

  std::unique_ptr<LoopbackServer> server;
  Client client{ClientOptions{.connect_timeout = kLongerThanAnyWorkingCall,
                              .total_timeout = kLongerThanAnyWorkingCall}};
};

TEST_F(KeptConnectionsTest, RequestsOneAfterTheOtherShareOneConnection) {
  // Whatever the framing of the replies, and across clients (each run builds its own).
  server->enqueue(Reply(200).send("sized"));
  server->enqueue(Reply(200).chunked().send("data: a\n\n").send("data: b\n\n"));
  server->enqueue(Reply(204));
  server->enqueue(Reply(429).header("retry-after", "1").send("slow down"));
  server->enqueue(Reply(200).send("again"));
  fetch_ok(client, get());
  fetch_ok(client, post("{}"));
  ASSERT_THAT(client.fetch(get(), {}, 1024), IsOk());
  ASSERT_THAT(client.fetch(post("{}"), {}, 1024), IsOk());
  Client another(ClientOptions{.user_agent = "another", .connect_timeout = kLongerThanAnyWorkingCall});
  fetch_ok(another, get());
  EXPECT_EQ(server->connections_accepted(), 1u);
  EXPECT_EQ(server->requests().size(), 5u);
}

TEST_F(KeptConnectionsTest, AStreamThatStopsReadingAtItsFinalEventLetsTheReplyEnd) {
  // The final event, then the rest of the reply a little later: discarding the rest keeps the
  // connection.
  server->enqueue(Reply(200).chunked().send("data: final\n\n").pause(30ms).send(": trailing comment\n\n"));
  server->enqueue(Reply(200).send("next"));
  {
    auto stream = client.open(post("{}"), {});
    ASSERT_THAT(stream, IsOk());
    ASSERT_THAT(stream->next_chunk(), IsOk());
    EXPECT_TRUE(stream->discard_rest(1 << 16, kLongerThanAnyWorkingCall));
  }
  fetch_ok(client, get());
  EXPECT_EQ(server->connections_accepted(), 1u);
}

TEST_F(KeptConnectionsTest, AReplyThatDoesNotEndInTimeIsClosed) {
  struct Case {
    std::string_view name;
    Reply reply;
    std::size_t max_bytes;
    std::chrono::milliseconds wait;
  };
  const Case cases[] = {
      {"more than the caller would drop", Reply(200).fill(std::uint64_t{4} << 20, 65536), 1 << 16,
       kLongerThanAnyWorkingCall},
      {"a body that stalls", Reply(200).chunked().send("data: final\n\n").stall(), 1 << 16, 20ms},
  };
  std::size_t closes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->enqueue(c.reply);
    {
      auto stream = client.open(get(), {});
      ASSERT_THAT(stream, IsOk());
      ASSERT_THAT(stream->next_chunk(), IsOk());
      EXPECT_FALSE(stream->discard_rest(c.max_bytes, c.wait));
    }
    EXPECT_TRUE(server->wait_for_peer_closes(++closes, kLongerThanAnyWorkingCall));
  }
  // The next request has a connection of its own.
  server->enqueue(Reply(200));
  fetch_ok(client, get());
  EXPECT_EQ(server->connections_accepted(), 3u);
}

TEST_F(KeptConnectionsTest, RequestsAtTheSameTimeHaveAConnectionEach) {
  constexpr std::size_t kAtOnce = 3;
  // No request is answered before all of them arrived: they are open at the same time.
  server->set_handler([this](const auto&) {
    EXPECT_TRUE(server->wait_for_requests(kAtOnce, kLongerThanAnyWorkingCall));
    return Reply(200).send("at once");
  });
  {
    std::vector<std::jthread> callers;
    for (std::size_t k = 0; k < kAtOnce; ++k)
      callers.emplace_back([this] { fetch_ok(client, get()); });
  }
  EXPECT_EQ(server->connections_accepted(), kAtOnce);
  // Afterwards the kept ones serve the next requests, at once or one after the other.
  server->set_handler([](const auto&) { return Reply(200).send("later"); });
  {
    std::vector<std::jthread> callers;
    for (std::size_t k = 0; k < kAtOnce; ++k)
      callers.emplace_back([this] {
        fetch_ok(client, get());
        fetch_ok(client, get());
      });
  }
  EXPECT_EQ(server->connections_accepted(), kAtOnce);
  EXPECT_EQ(server->requests().size(), 3 * kAtOnce);
}

TEST_F(KeptConnectionsTest, APinnedRequestNeitherTakesNorKeepsAConnection) {
  Client pinned(ClientOptions{
      .connect_timeout = kLongerThanAnyWorkingCall,
      .pinned_address = PinnedAddress{.host = "127.0.0.1", .port = server->port(), .address = "127.0.0.1"}});
  for (int k = 0; k < 4; ++k)
    server->enqueue(Reply(200));
  fetch_ok(client, get());  // connection 1, kept
  fetch_ok(pinned, get());  // connection 2, closed after the call
  EXPECT_TRUE(server->wait_for_peer_closes(1, kLongerThanAnyWorkingCall));
  fetch_ok(pinned, get());  // connection 3
  fetch_ok(client, get());  // connection 1 again
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].connection, requests[3].connection);
  EXPECT_NE(requests[1].connection, requests[0].connection);
  EXPECT_NE(requests[2].connection, requests[1].connection);
  EXPECT_EQ(server->connections_accepted(), 3u);
}

TEST_F(KeptConnectionsTest, AConnectionTheServerClosedIsReplaced) {
  server->enqueue(Reply(200).close_after());
  server->enqueue(Reply(200));
  server->enqueue(Reply(200));
  // Whether the client already saw the close or meets it when it sends, the request goes out on a
  // new connection.
  fetch_ok(client, get());
  fetch_ok(client, post("{}"));
  fetch_ok(client, get());
  EXPECT_EQ(server->connections_accepted(), 2u);
}

TEST(ParkedMultis, AreBoundedPerOriginAndClosedWhenTheyWaitedTooLong) {
  namespace detail = tolvar::base::http::detail;
  // Far beyond the real clock: what other tests parked counts as long waited and goes at the first take.
  const auto start = std::chrono::steady_clock::time_point{} + 100000h;
  const detail::ConnectionKey one{.origin = "http://one.test:80"};
  const detail::ConnectionKey two{.origin = "http://two.test:80"};
  std::vector<CURLM*> taken;
  for (std::size_t k = 0; k < detail::kParkedPerOrigin + 2; ++k)
    taken.push_back(detail::take_multi(one, start));
  EXPECT_EQ(detail::parked_multis(), 0u);
  for (CURLM* multi : taken)
    detail::park_multi(one, multi, start);
  EXPECT_EQ(detail::parked_multis(), detail::kParkedPerOrigin);
  // The most recently parked is taken first; another origin gets none of them.
  CURLM* again = detail::take_multi(one, start);
  EXPECT_EQ(again, taken[detail::kParkedPerOrigin - 1]);
  CURLM* other = detail::take_multi(two, start);
  EXPECT_EQ(detail::parked_multis(), detail::kParkedPerOrigin - 1);
  detail::park_multi(one, again, start);
  detail::park_multi(two, other, start);
  EXPECT_EQ(detail::parked_multis(), detail::kParkedPerOrigin + 1);
  // Still there just before their time is up; every one is closed at the next take after it.
  detail::park_multi(two, detail::take_multi(two, start + detail::kParkedFor), start + detail::kParkedFor);
  EXPECT_EQ(detail::parked_multis(), detail::kParkedPerOrigin + 1);
  CURLM* fresh = detail::take_multi(one, start + detail::kParkedFor + 1s);
  EXPECT_EQ(detail::parked_multis(), 1u);  // the one parked at start + kParkedFor
  curl_multi_cleanup(fresh);
}

}  // namespace
