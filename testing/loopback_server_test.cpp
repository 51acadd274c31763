/*
 * Drives the loopback server and the stalled listener over real sockets and checks what arrives
 * against what was scripted. Each server test starts its own server and queues its replies before
 * sending requests, because a request that finds the queue empty goes to the handler or gets the
 * 500 reply. The client parses no HTTP, so status lines, header order and chunk sizes appear
 * literally in the expected strings. Tests that read to the end of the stream need the server to
 * close it, through close_after(), abort() or a request with Connection: close.
 */
#include "testing/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Optional;
using tolvar::testing::LoopbackServer;
using tolvar::testing::Reply;
using tolvar::testing::StalledListener;

// A plain socket client that writes and reads bytes exactly, so the server's framing can be checked.
class RawClient {
 public:
  // A failed connect is only recorded here; the test decides whether to check connected().
  explicit RawClient(std::uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { close(); }

  bool connected() const { return m_connected; }
  // Resetting the descriptor lets the destructor follow an explicit close() without closing the
  // same number twice, which by then could belong to a socket of the server in this process.
  void close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
      // into an error return instead of a SIGPIPE that would kill the test program.
      ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(sent, 0);
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  // Reads until `count` bytes arrived, the peer closed, or nothing came for `quiet`.
  std::string read(std::size_t count, std::chrono::milliseconds quiet = 5s) {
    std::string got;
    while (got.size() < count) {
      pollfd fd{m_fd, POLLIN, 0};
      // The timeout starts afresh on each round, so `quiet` limits the gap between arrivals and
      // not the whole read.
      if (::poll(&fd, 1, static_cast<int>(quiet.count())) != 1) break;
      char bytes[65536];
      // Never asks for more than is still missing, so bytes of a following reply stay in the
      // socket for the next read().
      ssize_t n = ::recv(m_fd, bytes, std::min(sizeof bytes, count - got.size()), 0);
      if (n <= 0) break;
      got.append(bytes, static_cast<std::size_t>(n));
    }
    return got;
  }
  // The 1 GiB count is just a limit no reply read this way reaches; the read ends when the peer
  // closes or after 5 s of silence.
  std::string read_to_end() { return read(std::size_t{1} << 30); }

 private:
  int m_fd;
  bool m_connected = false;
};

std::unique_ptr<LoopbackServer> start_server() {
  auto server = LoopbackServer::start();
  // The function returns a value, so ASSERT_TRUE cannot be used here; callers assert on the
  // pointer instead. The error is evaluated only if the expectation fails.
  EXPECT_TRUE(server.has_value()) << server.error();
  return server ? std::move(*server) : nullptr;
}

TEST(LoopbackServer, RecordsTheRequestAndWritesTheScriptedReply) {
  auto server = start_server();
  ASSERT_TRUE(server);
  server->enqueue(Reply(429).header("retry-after", "7").send("slow").close_after());

  RawClient client(server->port());
  ASSERT_TRUE(client.connected());
  // The value of X-Key has extra blanks on both sides and must be recorded as "v", while %20 in
  // the query must stay undecoded.
  client.send("POST /v1/chat?a=1&b=%20 HTTP/1.1\r\nHost: h\r\nX-Key:  v \r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(
      client.read_to_end(),
      "HTTP/1.1 429 Too Many Requests\r\nretry-after: 7\r\nContent-Length: 4\r\nConnection: close\r\n\r\n"
      "slow");

  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.connection, 1u);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/chat?a=1&b=%20");
  EXPECT_EQ(request.path, "/v1/chat");
  EXPECT_EQ(request.query, "a=1&b=%20");
  EXPECT_EQ(request.body, "hello");
  EXPECT_THAT(request.header("x-key"), Optional(std::string_view("v")));
  EXPECT_EQ(request.header("missing"), std::nullopt);
}

TEST(LoopbackServer, FramesChunkedRepliesAndDecodesChunkedRequests) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // The empty send must not end the body early.
  server->enqueue(Reply(200).chunked().send("ab").send("").send("cde").close_after());

  RawClient client(server->port());
  // The chunks are "wiki" (4 bytes) and "pedia" (5 bytes, with an extension after the size), then
  // the zero chunk and a trailer field. Only the nine data bytes may reach the body.
  client.send(
      "PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n5;x=1\r\npedia\r\n0\r\nT: "
      "1\r\n\r\n");
  // A chunk of size 0 is the end marker in chunked framing, so writing one for the empty send
  // would hide "cde" from a client.
  EXPECT_EQ(client.read_to_end(),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
            "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n");
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0].body, "wikipedia");
}

TEST(LoopbackServer, KeepsTheConnectionForQueuedRepliesThenAsksTheHandler) {
  auto server = start_server();
  ASSERT_TRUE(server);
  server->enqueue(Reply(200).send("one"));
  server->enqueue(Reply(204));
  const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none";
  const std::string second = "HTTP/1.1 204 No Content\r\n\r\n";
  const std::string fallback =
      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 17\r\n\r\nno scripted reply";

  RawClient client(server->port());
  // Both requests go out in one write, so bytes the server reads past the end of the first must be
  // kept for the second.
  client.send("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.read(first.size() + second.size()), first + second);
  client.send("GET /3 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.read(fallback.size()), fallback);

  server->set_handler(
      [](const tolvar::testing::RecordedRequest& request) { return Reply(200).send(request.path); });
  client.send("GET /echo HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.read_to_end(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n/echo");

  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& request : requests)
    EXPECT_EQ(request.connection, 1u);
  EXPECT_EQ(server->connections_accepted(), 1u);
}

TEST(LoopbackServer, AnswersExpectContinueBeforeReadingTheBody) {
  auto server = start_server();
  ASSERT_TRUE(server);
  server->enqueue(Reply(200).close_after());
  RawClient client(server->port());
  // The body is held back until the interim response arrives; a server that waited for the body
  // first would leave the next read empty.
  client.send("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  EXPECT_EQ(client.read(interim.size()), interim);
  client.send("hi");
  EXPECT_EQ(client.read_to_end(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(server->requests().at(0).body, "hi");
}

TEST(LoopbackServer, AbortCutsTheAnnouncedBodyShort) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // Announces 10 bytes but sends 3, so the client sees the stream end 7 bytes early.
  server->enqueue(Reply(200).content_length(10).send("abc").pause(10ms).abort());
  RawClient client(server->port());
  client.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.read_to_end(), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
}

// A stall, a reply that never comes and a delayed head all hold the connection open; the server notices
// when the peer hangs up meanwhile.
TEST(LoopbackServer, NoticesAPeerThatClosesWhileTheReplyWaits) {
  struct Case {
    const char* name;
    Reply reply;
    std::string expected;  // what arrives before the wait
  };
  Case cases[] = {
      {"stall", Reply(200).chunked().send("x").stall(),
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n"},
      {"no answer", Reply(200).no_answer(), ""},
      {"delayed head", Reply(200).delay_head(1h), ""},
      {"pause", Reply(200).send("a").pause(1h).send("b"), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\na"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = start_server();
    ASSERT_TRUE(server);
    server->enqueue(c.reply);
    RawClient client(server->port());
    client.send("GET / HTTP/1.1\r\n\r\n");
    // Asks for one byte more than expected, so a surplus byte would show up; otherwise the read
    // ends after 200 ms of silence.
    EXPECT_EQ(client.read(c.expected.size() + 1, 200ms), c.expected);
    EXPECT_EQ(server->peer_closes(), 0u);
    client.close();
    EXPECT_TRUE(server->wait_for_peer_closes(1, 10s));
  }
}

TEST(LoopbackServer, WritesBlockWhileThePeerDoesNotRead) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // 1 GiB is far more than the socket buffers hold, so the server cannot finish writing while the
  // client reads nothing.
  constexpr std::uint64_t kBody = std::uint64_t{1} << 30;
  server->enqueue(Reply(200).fill(kBody, 65536));
  RawClient client(server->port());
  client.send("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(server->wait_for_blocked_write(10s));
  EXPECT_LT(server->bytes_written(), kBody);
  // Reading drains the buffers, and the blocked write goes on.
  const std::uint64_t before = server->bytes_written();
  EXPECT_EQ(client.read(std::size_t{8} << 20).size(), std::size_t{8} << 20);
  EXPECT_GT(server->bytes_written(), before);
  client.close();
  EXPECT_TRUE(server->wait_for_peer_closes(1, 10s));
  EXPECT_FALSE(server->writes_blocked());
}

TEST(StalledListener, ConnectsNeitherSucceedNorFail) {
  auto listener = StalledListener::start();
  ASSERT_TRUE(listener.has_value()) << listener.error();
  // Non-blocking, so connect() returns at once with EINPROGRESS and the wait can be limited by
  // poll().
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons((*listener)->port());
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(errno, EINPROGRESS);
  pollfd pending{fd, POLLOUT, 0};
  // poll() reports errors even when only POLLOUT is requested, so 0 after 300 ms rules out a
  // refused connect as well as a completed one.
  EXPECT_EQ(::poll(&pending, 1, 300), 0) << "the connect finished";
  ::close(fd);
}

}  // namespace
