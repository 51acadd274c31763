#include "testing/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace tolvar::testing {
namespace {

// 1 << 20 is 1 MiB for a request head, and 256 << 20 is 256 MiB for a body.
constexpr std::size_t kMaxRequestHeadBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxRequestBodyBytes = std::size_t{256} << 20;

// Changes only A to Z, so unlike std::tolower the result does not depend on the locale.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters from b
  // as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Gives the first match when a name occurs twice. The result is a view into `fields` and lasts
// only as long as that field is unchanged.
std::optional<std::string_view> find_field(const std::vector<Field>& fields, std::string_view name) {
  for (const Field& field : fields) {
    if (equal_ignoring_case(field.name, name)) return field.value;
  }
  return std::nullopt;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      // A script may use a status that has no entry; 418 goes out as "HTTP/1.1 418 Status".
      return "Status";
  }
}

// Reads errno, so it has to run before any other call that may change it.
std::string system_error(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// A listening socket on 127.0.0.1 at a free port.
std::expected<std::pair<int, std::uint16_t>, std::string> listen_on_loopback(int backlog) {
  // Non-blocking, so an accept after poll returns at once even when the waiting client has gone in
  // the meantime.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(system_error("socket"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The text is built before close, which could overwrite errno.
    std::string text = system_error("listen on 127.0.0.1");
    ::close(fd);
    return std::unexpected(text);
  }
  return std::pair{fd, ntohs(address.sin_port)};
}

}  // namespace

std::optional<std::string_view> RecordedRequest::header(std::string_view name) const {
  return find_field(headers, name);
}

Reply& Reply::header(std::string name, std::string value) {
  // Adds without replacing: two calls with the same name send two header lines.
  m_headers.push_back(Field{std::move(name), std::move(value)});
  return *this;
}
Reply& Reply::chunked() {
  m_chunked = true;
  return *this;
}
Reply& Reply::content_length(std::uint64_t bytes) {
  // Replaces only the announced length, not the bytes sent, so a script can promise 100 bytes and
  // send 10.
  m_content_length = bytes;
  return *this;
}
Reply& Reply::delay_head(std::chrono::milliseconds duration) {
  m_delay_head = duration;
  return *this;
}
Reply& Reply::no_answer() {
  m_answer = false;
  return *this;
}
Reply& Reply::close_after() {
  m_close_after = true;
  return *this;
}
Reply& Reply::send(std::string bytes) {
  m_steps.emplace_back(Send{std::move(bytes)});
  return *this;
}
Reply& Reply::pause(std::chrono::milliseconds duration) {
  m_steps.emplace_back(Pause{duration});
  return *this;
}
Reply& Reply::fill(std::uint64_t bytes, std::size_t piece) {
  // A piece of 0 is raised to 1, because the loop in play would otherwise take 0 bytes each turn
  // and never finish.
  m_steps.emplace_back(Fill{bytes, std::max<std::size_t>(piece, 1)});
  return *this;
}
Reply& Reply::stall() {
  m_steps.emplace_back(Stall{});
  return *this;
}
Reply& Reply::abort() {
  m_steps.emplace_back(Abort{});
  return *this;
}

// ---------------------------------------------------------------------------------------------------
// LoopbackServer

struct LoopbackServer::Connection {
  // A connection's state lives on the stack of its serve() thread, which is why it is used without
  // the mutex.
  int fd;
  std::size_t serial;
  std::string buffer;  // received and not yet parsed
  // Set at the first sign of a close, so that one connection adds at most 1 to m_peer_closes.
  bool peer_closed = false;
};

std::expected<std::unique_ptr<LoopbackServer>, std::string> LoopbackServer::start() {
  auto listening = listen_on_loopback(64);
  if (!listening) return std::unexpected(listening.error());
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    std::string text = system_error("eventfd");
    ::close(listening->first);
    return std::unexpected(text);
  }
  std::unique_ptr<LoopbackServer> server(new LoopbackServer(listening->first, wake, listening->second));
  // The thread starts only after the constructor is done. It may keep a raw pointer because the
  // destructor joins it before the object goes away.
  server->m_accept_thread = std::thread([raw = server.get()] { raw->accept_loop(); });
  return server;
}

LoopbackServer::LoopbackServer(int listener, int wake, std::uint16_t port)
    : m_listener(listener), m_wake(wake), m_port(port) {}

// Blocks until the threads have ended, so a handler that is still running must return first. The
// descriptors are closed last, since the threads poll them until they end.
LoopbackServer::~LoopbackServer() {
  std::uint64_t one = 1;
  // The eventfd stays readable from now on, so every poll of every thread returns.
  [[maybe_unused]] ssize_t written = ::write(m_wake, &one, sizeof one);
  m_accept_thread.join();
  // The accept thread is gone, so the list no longer grows.
  for (std::thread& thread : m_connection_threads)
    thread.join();
  ::close(m_listener);
  ::close(m_wake);
}

std::string LoopbackServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", m_port, path);
}

void LoopbackServer::enqueue(Reply reply) {
  std::lock_guard lock(m_mutex);
  // Queued replies are handed out in order across all connections, not per connection, and go
  // before the handler.
  m_replies.push_back(std::move(reply));
}

void LoopbackServer::set_handler(std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard lock(m_mutex);
  m_handler = std::move(handler);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(m_mutex);
  // Returns a copy, which the caller can read without the lock while new requests arrive.
  return m_requests;
}

bool LoopbackServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  // `count` is a total since the start, not a number of further requests.
  return wait_until(timeout, [&] { return m_requests.size() >= count; });
}

std::size_t LoopbackServer::connections_accepted() const {
  std::lock_guard lock(m_mutex);
  return m_accepted;
}

std::size_t LoopbackServer::peer_closes() const {
  std::lock_guard lock(m_mutex);
  return m_peer_closes;
}

bool LoopbackServer::wait_for_peer_closes(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_until(timeout, [&] { return m_peer_closes >= count; });
}

bool LoopbackServer::writes_blocked() const {
  std::lock_guard lock(m_mutex);
  // A snapshot: above 0 only while some thread sits in the poll of write_all because its client
  // does not read fast enough.
  return m_blocked_writes > 0;
}

bool LoopbackServer::wait_for_blocked_write(std::chrono::milliseconds timeout) const {
  return wait_until(timeout, [&] { return m_blocked_writes > 0; });
}

std::uint64_t LoopbackServer::bytes_written() const {
  std::lock_guard lock(m_mutex);
  // Counts what the kernel accepted, so heads, chunk framing and "100 Continue" are included, not
  // only body bytes.
  return m_bytes_written;
}

void LoopbackServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stopping is checked before accepting, so no new connection thread starts once the destructor
    // has written the eventfd.
    if (fds[1].revents != 0) return;
    // On Linux an accepted socket does not inherit the listener's non-blocking flag, so it is
    // asked for again; write_all relies on it to notice a full socket buffer.
    int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Each write goes out as it is, so a client sees the chunk boundaries the script chose (as far as
    // the network keeps them).
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard lock(m_mutex);
    // Incremented before use, so the first connection has serial 1.
    std::size_t serial = ++m_accepted;
    m_connection_threads.emplace_back([this, fd, serial] { serve(fd, serial); });
    m_changed.notify_all();
  }
}

void LoopbackServer::serve(int fd, std::size_t serial) {
  Connection connection{fd, serial, {}};
  for (;;) {
    std::optional<RecordedRequest> request = read_request(connection);
    if (!request) break;
    {
      std::lock_guard lock(m_mutex);
      // Recorded before a reply is chosen, so a test can wait for a request whose reply is
      // delayed, stalled or never sent.
      m_requests.push_back(*request);
      m_changed.notify_all();
    }
    Reply reply = next_reply(*request);
    // On true the loop reads the next request from the same connection; bytes of it that came
    // early are still in connection.buffer.
    if (!play(connection, reply, *request)) break;
  }
  ::close(fd);
}

Reply LoopbackServer::next_reply(const RecordedRequest& request) {
  std::function<Reply(const RecordedRequest&)> handler;
  {
    std::lock_guard lock(m_mutex);
    if (!m_replies.empty()) {
      Reply reply = std::move(m_replies.front());
      m_replies.pop_front();
      return reply;
    }
    // Copied here and called after the lock is released, so the handler may be slow or call
    // requests() without a deadlock. Handlers for several connections can run at the same time.
    handler = m_handler;
  }
  if (handler) return handler(request);
  return Reply(500).send("no scripted reply");
}

// Appends one recv to the buffer and returns true only when at least one byte was added. False
// means the connection is over or the server is stopping.
bool LoopbackServer::read_more(Connection& connection) {
  for (;;) {
    pollfd fds[2] = {{connection.fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    char bytes[65536];
    ssize_t got = ::recv(connection.fd, bytes, sizeof bytes, 0);
    if (got > 0) {
      connection.buffer.append(bytes, static_cast<std::size_t>(got));
      return true;
    }
    // Nothing was there to read after all, or a signal came in between: poll again instead of
    // taking it for a close.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    note_peer_close(connection);  // end of stream, or a reset
    return false;
  }
}

// Takes one request off the front of the buffer and leaves what follows it for the next call.
// Empty means the connection has to end: the peer closed, the server is stopping, or the request
// was malformed or too large.
std::optional<RecordedRequest> LoopbackServer::read_request(Connection& connection) {
  std::string& buffer = connection.buffer;
  auto read_until = [&](std::string_view marker, std::size_t limit) -> std::optional<std::size_t> {
    for (;;) {
      // Searches the whole buffer again after each read, so a marker split between two reads is
      // still found.
      std::size_t at = buffer.find(marker);
      if (at != std::string::npos) return at;
      // The limit is tested only while the marker is missing, before another read.
      if (buffer.size() > limit || !read_more(connection)) return std::nullopt;
    }
  };
  auto read_bytes = [&](std::size_t count) {
    while (buffer.size() < count) {
      if (!read_more(connection)) return false;
    }
    return true;
  };
  // Answers 400 and gives the empty result, so a refused request is not recorded and serve()
  // closes the connection.
  auto refuse = [&] {
    (void)write_all(connection, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return std::nullopt;
  };

  std::optional<std::size_t> head_end = read_until("\r\n\r\n", kMaxRequestHeadBytes);
  if (!head_end) return std::nullopt;
  // The extra 2 keep the last header's line end, so each line in `head` ends in "\r\n" and the
  // searches below find one. For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" the marker is at 23: 25 bytes
  // are kept and 27 erased.
  std::string head = buffer.substr(0, *head_end + 2);
  buffer.erase(0, *head_end + 4);

  RecordedRequest request;
  request.connection = connection.serial;
  std::string_view rest(head);
  std::size_t line_end = rest.find("\r\n");
  std::string_view request_line = rest.substr(0, line_end);
  rest.remove_prefix(line_end + 2);
  std::size_t first_space = request_line.find(' ');
  std::size_t last_space = request_line.rfind(' ');
  // The target is what lies between the first and the last space; a line with no space or just one
  // is refused.
  if (first_space == std::string_view::npos || last_space == first_space) return refuse();
  request.method = request_line.substr(0, first_space);
  request.target = request_line.substr(first_space + 1, last_space - first_space - 1);
  std::size_t question = request.target.find('?');
  // "/a?b=1" gives the path "/a" and the query "b=1". Without a question mark the count is npos,
  // so the path is the whole target and the query stays empty.
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  while (!rest.empty()) {
    line_end = rest.find("\r\n");
    std::string_view line = rest.substr(0, line_end);
    rest.remove_prefix(line_end + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return refuse();
    request.headers.push_back(
        Field{std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1)))});
  }

  // A client that sends this header may hold its body back until the interim answer arrives, so it
  // has to go out before the body is read.
  if (auto expect = request.header("expect"); expect && equal_ignoring_case(*expect, "100-continue")) {
    if (!write_all(connection, "HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
  }

  auto encoding = request.header("transfer-encoding");
  // Checked before Content-Length, which is ignored when the body is chunked.
  if (encoding && equal_ignoring_case(trim_blanks(*encoding), "chunked")) {
    for (;;) {
      std::optional<std::size_t> size_end = read_until("\r\n", 1024);
      if (!size_end) return std::nullopt;
      std::string_view size_text = std::string_view(buffer).substr(0, *size_end);
      // Drops a chunk extension: "1a;name=v" leaves "1a", which is 26 in base 16. size_text points
      // into the buffer, so it must be parsed before the erase below.
      size_text = size_text.substr(0, size_text.find(';'));
      std::size_t size = 0;
      auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
      if (ec != std::errc() || end != size_text.data() + size_text.size()) return refuse();
      buffer.erase(0, *size_end + 2);
      // The chunk of size 0 ends the body; only trailer fields and an empty line follow it.
      if (size == 0) break;
      if (request.body.size() + size > kMaxRequestBodyBytes) return refuse();
      // The 2 extra bytes are the line end after the chunk's data, which is erased but not added
      // to the body.
      if (!read_bytes(size + 2)) return std::nullopt;
      request.body.append(buffer, 0, size);
      buffer.erase(0, size + 2);
    }
    // Trailer fields, up to the empty line.
    for (;;) {
      std::optional<std::size_t> line_end_at = read_until("\r\n", kMaxRequestHeadBytes);
      if (!line_end_at) return std::nullopt;
      buffer.erase(0, *line_end_at + 2);
      // A line end at index 0 is the empty line. Trailer fields before it are dropped and not
      // recorded.
      if (*line_end_at == 0) break;
    }
  } else if (auto length_text = request.header("content-length")) {
    std::size_t length = 0;
    auto [end, ec] = std::from_chars(length_text->data(), length_text->data() + length_text->size(), length);
    // The whole value must be one decimal number: "12,12" stops at the comma and is refused, as is
    // a number too large for size_t.
    if (ec != std::errc() || end != length_text->data() + length_text->size() ||
        length > kMaxRequestBodyBytes) {
      return refuse();
    }
    if (!read_bytes(length)) return std::nullopt;
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);
  }
  return request;
}

// Sends the head and then runs the steps in order. True means the connection can carry another
// request; false makes serve() close it.
bool LoopbackServer::play(Connection& connection, const Reply& reply, const RecordedRequest& request) {
  if (!reply.answers()) {
    // Holds the connection open without a byte until the client hangs up or the server stops.
    wait(connection, std::nullopt);
    return false;
  }
  if (reply.head_delay().count() > 0 && wait(connection, reply.head_delay()) != Wait::Done) return false;

  const int status = reply.status();
  // For these answers neither Content-Length nor Transfer-Encoding is generated, and chunk framing
  // is off.
  const bool bodyless = status < 200 || status == 204 || status == 304 || request.method == "HEAD";
  const bool chunked = reply.is_chunked() && !bodyless;
  const bool closes =
      reply.closes_after() || equal_ignoring_case(request.header("connection").value_or(""), "close");

  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_phrase(status));
  for (const Field& field : reply.headers())
    head += fmt::format("{}: {}\r\n", field.name, field.value);
  // A script that sets one of these headers decides the framing itself, so no second, perhaps
  // contradicting, header is added.
  bool framed_by_script =
      find_field(reply.headers(), "content-length") || find_field(reply.headers(), "transfer-encoding");
  if (!bodyless && !framed_by_script) {
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      // Send("abc") and Fill of 10 bytes announce 13. Steps behind a Stall or Abort count as well,
      // so the client can tell that the body was cut short.
      std::uint64_t length = 0;
      for (const Reply::Step& step : reply.steps()) {
        if (auto* send = std::get_if<Reply::Send>(&step)) length += send->bytes.size();
        if (auto* fill = std::get_if<Reply::Fill>(&step)) length += fill->bytes;
      }
      head += fmt::format("Content-Length: {}\r\n", reply.announced_length().value_or(length));
    }
  }
  if (closes) head += "Connection: close\r\n";
  head += "\r\n";
  if (!write_all(connection, head)) return false;

  auto write_piece = [&](std::string_view bytes) {
    if (bytes.empty()) return true;  // an empty chunk would end a chunked body
    if (!chunked) return write_all(connection, bytes);
    // 26 bytes go out as "1a\r\n", the bytes and "\r\n", handed to write_all as one text.
    return write_all(connection, fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes));
  };
  for (const Reply::Step& step : reply.steps()) {
    if (auto* send = std::get_if<Reply::Send>(&step)) {
      if (!write_piece(send->bytes)) return false;
    } else if (auto* pause = std::get_if<Reply::Pause>(&step)) {
      if (wait(connection, pause->duration) != Wait::Done) return false;
    } else if (auto* fill = std::get_if<Reply::Fill>(&step)) {
      // Fill sends from one reused piece, so a large body needs little memory: 10 bytes in pieces
      // of 4 go out as 4, 4 and 2.
      const std::string piece(fill->piece, 'x');
      for (std::uint64_t left = fill->bytes; left > 0;) {
        std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
        if (!write_piece(std::string_view(piece).substr(0, size))) return false;
        left -= size;
      }
    } else if (std::holds_alternative<Reply::Stall>(step)) {
      wait(connection, std::nullopt);
      return false;
    } else if (std::holds_alternative<Reply::Abort>(step)) {
      // serve() closes the socket right after this, with no final chunk and without the remaining
      // announced bytes.
      return false;
    }
  }
  if (chunked && !write_all(connection, "0\r\n\r\n")) return false;
  return !closes;
}

bool LoopbackServer::write_all(Connection& connection, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error; otherwise SIGPIPE could end the whole test process.
    ssize_t sent = ::send(connection.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      std::lock_guard lock(m_mutex);
      m_bytes_written += static_cast<std::uint64_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      {
        std::lock_guard lock(m_mutex);
        // Raised before the poll, so that wait_for_blocked_write can see the write while it is
        // stuck.
        ++m_blocked_writes;
        m_changed.notify_all();
      }
      // POLLRDHUP reports a client that closes while the socket buffer is full. One that shuts
      // down only its sending side counts as gone too.
      pollfd fds[2] = {{connection.fd, POLLOUT | POLLRDHUP, 0}, {m_wake, POLLIN, 0}};
      int ready = 0;
      do {
        ready = ::poll(fds, 2, -1);
      } while (ready < 0 && errno == EINTR);
      {
        std::lock_guard lock(m_mutex);
        // Lowered before the checks that may return, so the counter is balanced on each path.
        --m_blocked_writes;
        m_changed.notify_all();
      }
      if (ready < 0 || fds[1].revents != 0) return false;
      if ((fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        note_peer_close(connection);
        return false;
      }
      continue;
    }
    note_peer_close(connection);  // a reset or broken pipe
    return false;
  }
  return true;
}

// Sleeps for `duration`, or without one until the client hangs up or the server stops. Done is
// possible only with a duration.
LoopbackServer::Wait LoopbackServer::wait(Connection& connection,
                                          std::optional<std::chrono::milliseconds> duration) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + duration.value_or(std::chrono::milliseconds(0));
  for (;;) {
    int timeout = -1;
    if (duration) {
      // Rounded up, so 0.4 ms left waits 1 ms and the pause does not end early. A passed deadline
      // is clamped to 0, because poll takes a negative timeout as no limit.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    // Only a hang-up is watched: bytes the peer sends meanwhile wait for the next request.
    pollfd fds[2] = {{connection.fd, POLLRDHUP, 0}, {m_wake, POLLIN, 0}};
    int ready = ::poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Wait::Stopping;
    }
    if (fds[1].revents != 0) return Wait::Stopping;
    if ((fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      note_peer_close(connection);
      return Wait::PeerClosed;
    }
    if (ready == 0) return Wait::Done;
  }
}

void LoopbackServer::note_peer_close(Connection& connection) {
  // Reads and writes can both notice the same close; only the first is counted. The flag belongs
  // to this thread and needs no lock.
  if (connection.peer_closed) return;
  connection.peer_closed = true;
  std::lock_guard lock(m_mutex);
  ++m_peer_closes;
  m_changed.notify_all();
}

// ---------------------------------------------------------------------------------------------------
// StalledListener

std::expected<std::unique_ptr<StalledListener>, std::string> StalledListener::start() {
  // A backlog of 0 holds one finished handshake; with that slot taken the kernel drops every further
  // SYN, so later connects hang instead of being refused.
  auto listening = listen_on_loopback(0);
  if (!listening) return std::unexpected(listening.error());
  // From here the object owns the descriptors, so the early returns below close them through its
  // destructor.
  std::unique_ptr<StalledListener> listener(new StalledListener(listening->first, listening->second));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(listener->m_port);
  // The first connect takes the one slot; the second comes on top of it, and its outcome is not
  // waited for.
  for (int i = 0; i < 2; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(system_error("socket"));
    listener->m_fillers.push_back(fd);
    // A non-blocking connect normally reports EINPROGRESS while the handshake runs, so only other
    // errors are failures.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
      return std::unexpected(system_error("connect"));
    }
  }
  // The first filler must be established (and so hold the slot) before anyone else connects.
  pollfd first{listener->m_fillers.front(), POLLOUT, 0};
  // The socket becomes writable when its handshake is done. poll gives 1 then, and 0 after 5000 ms
  // without it.
  if (::poll(&first, 1, 5000) != 1) return std::unexpected(std::string("the backlog did not fill"));
  return listener;
}

StalledListener::~StalledListener() {
  // The fillers stay open for the listener's whole life, since they are what keeps the backlog
  // full.
  for (int fd : m_fillers)
    ::close(fd);
  ::close(m_listener);
}

std::string StalledListener::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", m_port, path);
}

}  // namespace tolvar::testing
