#pragma once
// An HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients. Every request is recorded and answered by
// the next scripted Reply, written with exactly the chunk boundaries, pauses, stalls and abrupt ends
// the script asks for. It knows nothing of any wire format above HTTP: bodies are bytes.
//
//   auto server = LoopbackServer::start().value();
//   server->enqueue(Reply(429).header("retry-after", "7").send("slow down"));
//   server->enqueue(Reply(200).chunked().send("data: a\n\n").pause(50ms).send("data: b\n\n"));
//   ... client requests server->url("/v1/chat/completions") ...
//   EXPECT_EQ(server->requests().at(0).path, "/v1/chat/completions");
//
// StalledListener is a port whose connects never complete, standing in for an unreachable host.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace tolvar::testing {

struct Field {
  std::string name;
  std::string value;

  bool operator==(const Field&) const = default;
};

struct RecordedRequest {
  /// Serial number of the connection that carried it, from 1 in the order of acceptance.
  std::size_t connection = 0;
  std::string method;
  /// The request target as sent ("/v1/models?x=1").
  std::string target;
  /// The target up to its '?'.
  std::string path;
  /// The target after its '?', undecoded; empty when there is none.
  std::string query;
  /// In arrival order, names as sent.
  std::vector<Field> headers;
  /// Decoded from Content-Length or chunked framing.
  std::string body;

  /// The value of the first header called `name`, compared ASCII case-insensitively.
  std::optional<std::string_view> header(std::string_view name) const;
};

/// One scripted answer. The head goes out first (after `delay_head`), then the body steps in order.
class Reply {
 public:
  struct Send {
    std::string bytes;
  };
  struct Pause {
    std::chrono::milliseconds duration;
  };
  struct Fill {
    std::uint64_t bytes;
    std::size_t piece;
  };
  struct Stall {};
  struct Abort {};
  using Step = std::variant<Send, Pause, Fill, Stall, Abort>;

  explicit Reply(int status = 200) : m_status(status) {}

  /// Adds a header. A Content-Length or Transfer-Encoding given here replaces the server's own framing
  /// header, so a test can announce anything.
  Reply& header(std::string name, std::string value);
  /// Frames the body with chunked transfer encoding: each send() and each piece of fill() is one chunk,
  /// and the terminating chunk follows the last step. Default: Content-Length of all bytes sent.
  Reply& chunked();
  /// Announces this Content-Length instead of the sum of the bytes sent (with abort(): a body cut short).
  Reply& content_length(std::uint64_t bytes);
  /// Waits this long after reading the request before writing the head.
  Reply& delay_head(std::chrono::milliseconds duration);
  /// Reads the request, then writes nothing and holds the connection until the peer closes it.
  Reply& no_answer();
  /// Closes the connection after this reply instead of keeping it for the next request.
  Reply& close_after();

  /// Writes these bytes with one write.
  Reply& send(std::string bytes);
  /// Waits before the next step (the connection is watched: a peer that closes ends the reply).
  Reply& pause(std::chrono::milliseconds duration);
  /// Writes `bytes` filler bytes ('x') in pieces of `piece` bytes, as fast as the peer reads.
  Reply& fill(std::uint64_t bytes, std::size_t piece = 16384);
  /// Writes nothing more and holds the connection until the peer closes it or the server stops.
  Reply& stall();
  /// Closes the connection at once, whatever the framing promised.
  Reply& abort();

  int status() const { return m_status; }
  const std::vector<Field>& headers() const { return m_headers; }
  bool is_chunked() const { return m_chunked; }
  std::optional<std::uint64_t> announced_length() const { return m_content_length; }
  std::chrono::milliseconds head_delay() const { return m_delay_head; }
  bool answers() const { return m_answer; }
  bool closes_after() const { return m_close_after; }
  const std::vector<Step>& steps() const { return m_steps; }

 private:
  int m_status;
  std::vector<Field> m_headers;
  bool m_chunked = false;
  std::optional<std::uint64_t> m_content_length;
  std::chrono::milliseconds m_delay_head{0};
  bool m_answer = true;
  bool m_close_after = false;
  std::vector<Step> m_steps;
};

class LoopbackServer {
 public:
  /// Listens on 127.0.0.1 at a free port and starts accepting; fails with the system's text.
  static std::expected<std::unique_ptr<LoopbackServer>, std::string> start();
  /// Stops every reply in progress, closes every connection and joins all threads.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return m_port; }
  /// "http://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path = "/") const;

  /// Queues the answer to a coming request; requests take queued replies in arrival order.
  void enqueue(Reply reply);
  /// Answers the requests that find the queue empty. Without a handler they get a 500 reply with the
  /// body "no scripted reply".
  void set_handler(std::function<Reply(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> requests() const;
  /// Waits until at least `count` requests were recorded; false when `timeout` passed first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  std::size_t connections_accepted() const;
  /// Connections the peer closed or reset (end of stream on a read, a reset or broken pipe on a
  /// write, or a hang-up seen while the server waited), each counted once.
  std::size_t peer_closes() const;
  bool wait_for_peer_closes(std::size_t count, std::chrono::milliseconds timeout) const;

  /// Whether a write is waiting right now because the peer does not read.
  bool writes_blocked() const;
  bool wait_for_blocked_write(std::chrono::milliseconds timeout) const;
  /// Bytes written to all connections so far, heads and framing included.
  std::uint64_t bytes_written() const;

 private:
  struct Connection;
  enum class Wait { Done, PeerClosed, Stopping };

  LoopbackServer(int listener, int wake, std::uint16_t port);
  void accept_loop();
  void serve(int fd, std::size_t serial);
  std::optional<RecordedRequest> read_request(Connection& connection);
  bool play(Connection& connection, const Reply& reply, const RecordedRequest& request);
  Reply next_reply(const RecordedRequest& request);

  bool read_more(Connection& connection);
  bool write_all(Connection& connection, std::string_view bytes);
  Wait wait(Connection& connection, std::optional<std::chrono::milliseconds> duration);
  void note_peer_close(Connection& connection);

  template <typename Predicate>
  bool wait_until(std::chrono::milliseconds timeout, Predicate predicate) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, predicate);
  }

  const int m_listener;
  const int m_wake;  // an eventfd made readable once, when the server stops
  const std::uint16_t m_port;

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::deque<Reply> m_replies;
  std::function<Reply(const RecordedRequest&)> m_handler;
  std::vector<RecordedRequest> m_requests;
  std::size_t m_accepted = 0;
  std::size_t m_peer_closes = 0;
  std::size_t m_blocked_writes = 0;
  std::uint64_t m_bytes_written = 0;
  std::vector<std::thread> m_connection_threads;

  std::thread m_accept_thread;
};

/// A listening port on 127.0.0.1 that accepts nothing and whose backlog is full, so a connect to it
/// neither succeeds nor fails: the peer's SYN goes unanswered until the connecting side gives up.
class StalledListener {
 public:
  static std::expected<std::unique_ptr<StalledListener>, std::string> start();
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;

  std::uint16_t port() const { return m_port; }
  std::string url(std::string_view path = "/") const;

 private:
  StalledListener(int listener, std::uint16_t port) : m_listener(listener), m_port(port) {}

  int m_listener;
  std::uint16_t m_port;
  std::vector<int> m_fillers;  // the connections that fill the backlog
};

}  // namespace tolvar::testing
