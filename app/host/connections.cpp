#include "app/host/connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/glib/main_loop.h"
#include "base/log.h"

namespace tolvar::app::host {

namespace {

// Connections waiting to be accepted. Every turn of the loop takes all of them, so the queue only has
// to hold what arrives during one turn; a queue that fills makes the system drop a connection attempt,
// and the client tries again only a second or more later.
constexpr int kBacklog = SOMAXCONN;
// The most connections accepted in one turn of the loop. Every turn takes this many, so the queue drains
// as fast as the loop can take connections at all; but a turn that took the whole queue at once would
// hold the loop for as long as a thousand accepts take (a second, in a loaded debug build), and the
// window's request accepted just before would wait that long to be read.
constexpr int kAcceptPerTurn = 256;
// Bytes already received that are read and dropped before a taken-over connection is closed (below).
constexpr std::size_t kDrainLimit = 64 * 1024;
// Descriptors the bridge leaves to the rest of the process (the store's journal, the shell tool's
// pipes, the web engine) when the open-file limit comes near, and the fewest connections the windows
// still need then: each window's event stream and a command or two.
constexpr std::size_t kHeadroom = 4;
constexpr std::size_t kFewestConnections = 4;

std::shared_ptr<spdlog::logger> connection_log() {
  return base::logger("app.host");
}

ConnectionTable::Instant now() {
  return std::chrono::steady_clock::now();
}

// Each connection's remote address object carries its id: libsoup hands the same object back for
// every message of the connection (soup_server_message_get_remote_address).
GQuark connection_quark() {
  static const GQuark quark = g_quark_from_static_string("tolvar-bridge-connection");
  return quark;
}

bool listening(int fd) {
  int value = 0;
  socklen_t size = sizeof value;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &size) == 0 && value != 0;
}

std::string error_text(int error) {
  return std::strerror(error);
}

}  // namespace

Connections::Connections(SoupServer* server, GMainContext* context, ConnectionLimits limits)
    : m_server(server),
      m_context(base::glib::ref_context(context)),
      m_limits(limits),
      m_table(std::max<std::size_t>(limits.max_connections, 1), limits.idle_timeout, limits.grace),
      m_user(::geteuid()) {}

std::expected<std::unique_ptr<Connections>, std::string> Connections::listen(SoupServer* server,
                                                                             GMainContext* context,
                                                                             ConnectionLimits limits) {
  std::unique_ptr<Connections> connections(new Connections(server, context, limits));
  if (auto opened = connections->open_listener(); !opened) return std::unexpected(opened.error());
  // The check runs a few times per idle limit, so a connection goes at most a quarter late.
  const auto period =
      std::clamp(limits.idle_timeout / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  connections->m_sweep_source =
      base::glib::run_every(context, period, [self = connections.get()] { self->sweep(); });
  return connections;
}

Connections::~Connections() {
  m_sweep_source.reset();
  m_resume_source.reset();
  close_listener();
  for (auto& [id, record] : m_records)
    g_io_stream_close(G_IO_STREAM(record.stream.get()), nullptr, nullptr);
}

std::expected<void, std::string> Connections::open_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fmt::format("cannot listen on 127.0.0.1: {}", error_text(errno)));
  const int one = 1;
  // Rebinding the same port after a failure must not wait for the old connections' TIME_WAIT; on
  // Linux this never lets a second socket listen on a port that one listens on.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(m_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0 || ::listen(fd, kBacklog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(fmt::format("cannot listen on 127.0.0.1: {}", error_text(error)));
  }
  m_listener = fd;
  m_port = ntohs(address.sin_port);
  watch_listener();
  return {};
}

void Connections::close_listener() {
  m_accept_source.reset();
  if (m_listener >= 0) ::close(m_listener);
  m_listener = -1;
}

void Connections::watch_listener() {
  m_accept_source.reset();
  m_accept_source = base::glib::run_when_readable(m_context.get(), m_listener, [this] { accept_all(); });
}

void Connections::accept_all() {
  for (int i = 0; i < kAcceptPerTurn && m_listener >= 0; ++i) {
    const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (!accept_failed(errno)) return;
      continue;
    }
    if (m_starved) {
      m_starved = false;
      connection_log()->info("the bridge accepts connections again");
    }
    if (welcome(fd))
      take(fd);
    else
      ::close(fd);
  }
}

bool Connections::welcome(int fd) {
  // A peer that connected and closed without a word: nothing to read, nobody to answer.
  char first = 0;
  const ssize_t peeked = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
  const PeerOwner owner = m_owners.of(fd);
  if (owner.kind == PeerOwner::Kind::Gone) return false;
  if (owner.kind == PeerOwner::Kind::Known && owner.uid != m_user) {
    ++m_strangers;
    return false;
  }
  return true;
}

bool Connections::accept_failed(int error) {
  switch (error) {
    case EAGAIN:
      return false;
    // The trouble of one connection (gone before it was accepted, refused by a filter): the next may do.
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: {
      if (!m_starved) {
        m_starved = true;
        connection_log()->warn(
            "the bridge cannot accept a connection: {}; it closes idle connections and tries again",
            error_text(error));
      }
      keep_headroom(std::numeric_limits<std::size_t>::max());
      pause_accepting(make_room() ? Resume::NextTurn : Resume::AfterRetryPause);
      return false;
    }
    default:
      connection_log()->error("the bridge's listening socket failed: {}; it listens again on port {}",
                              error_text(error), m_port);
      close_listener();
      pause_accepting(Resume::NextTurn);
      return false;
  }
}

void Connections::pause_accepting(Resume resume) {
  m_accept_source.reset();
  m_resume_source.reset();
  auto resume_now = [this] {
    // The running source is let go here; GLib keeps this work alive until it returns.
    m_resume_source.reset();
    if (m_listener >= 0) return watch_listener();
    if (auto opened = open_listener(); !opened) {
      connection_log()->error("the bridge cannot listen again: {}; it tries again", opened.error());
      pause_accepting(Resume::AfterRetryPause);
    } else {
      connection_log()->info("the bridge listens again on port {}", m_port);
    }
  };
  // On the loop's next turn, when libsoup lets go of a connection that was just cut, which frees its
  // descriptor. Not when the loop is idle: under a flood it never is, and the kernel's queue would fill.
  m_resume_source = resume == Resume::NextTurn
                        ? base::glib::post_cancellable(m_context.get(), resume_now, G_PRIORITY_DEFAULT)
                        : base::glib::run_after(m_context.get(), m_limits.accept_retry, resume_now);
}

void Connections::keep_headroom(std::size_t in_use) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  const std::size_t room = limit.rlim_cur > kHeadroom ? limit.rlim_cur - kHeadroom : 0;
  if (in_use <= room) return;
  const std::size_t excess = std::min(in_use, static_cast<std::size_t>(limit.rlim_cur)) - room;
  const std::size_t affordable =
      std::max(kFewestConnections, m_table.size() > excess ? m_table.size() - excess : 0);
  if (affordable >= m_table.capacity()) return;
  m_table.set_capacity(affordable);
  connection_log()->warn(
      "the process is running out of file descriptors; the bridge keeps at most {} connections from now on",
      affordable);
}

bool Connections::make_room() {
  bool cut_any = false;
  const ConnectionTable::Instant at = now();
  while (m_table.full()) {
    const std::optional<ConnectionId> idle = m_table.longest_idle(at);
    if (!idle) break;
    cut(*idle);
    cut_any = true;
  }
  return cut_any;
}

void Connections::take(int fd) {
  // The system hands out the lowest free descriptor: every one below `fd` is in use.
  keep_headroom(static_cast<std::size_t>(fd) + 1);
  // What is cut keeps its descriptor until libsoup has closed it, on the loop's next turn; at most one
  // connection per table entry can be past its grace, so a flood cannot pile these up.
  make_room();
  if (m_table.full()) {
    ::close(fd);
    connection_log()->debug("a connection refused: all {} connections are busy or new", m_table.capacity());
    return;
  }
  base::glib::ObjectPtr<GSocket> socket(g_socket_new_from_fd(fd, nullptr));
  if (socket == nullptr) {
    ::close(fd);
    return;
  }
  // Event frames are small writes that must go out at once.
  g_socket_set_option(socket.get(), IPPROTO_TCP, TCP_NODELAY, TRUE, nullptr);
  const base::glib::ObjectPtr<GSocketAddress> local(g_socket_get_local_address(socket.get(), nullptr));
  const base::glib::ObjectPtr<GSocketAddress> remote(g_socket_get_remote_address(socket.get(), nullptr));
  base::glib::ObjectPtr<GSocketConnection> stream(
      g_socket_connection_factory_create_connection(socket.get()));
  socket.reset();
  if (local == nullptr || remote == nullptr) {  // reset by the peer already
    g_io_stream_close(G_IO_STREAM(stream.get()), nullptr, nullptr);
    return;
  }
  const ConnectionId id = m_table.add(now());
  g_object_set_qdata(G_OBJECT(remote.get()), connection_quark(), GSIZE_TO_POINTER(id));
  GIOStream* accepted = G_IO_STREAM(stream.get());
  m_records.emplace(id, Record{.stream = std::move(stream)});
  // libsoup starts reading at once: the request may be answered, refused or even closed before this
  // returns, so nothing of the record is used after it.
  soup_server_accept_iostream(m_server, accepted, local.get(), remote.get(), nullptr);
}

std::optional<ConnectionId> Connections::of(SoupServerMessage* message) const {
  GSocketAddress* remote = soup_server_message_get_remote_address(message);
  if (remote == nullptr) return std::nullopt;
  const auto id =
      static_cast<ConnectionId>(GPOINTER_TO_SIZE(g_object_get_qdata(G_OBJECT(remote), connection_quark())));
  if (id == 0 || !m_records.contains(id)) return std::nullopt;
  return id;
}

int Connections::descriptor(ConnectionId id) const {
  auto found = m_records.find(id);
  if (found == m_records.end()) return -1;
  return g_socket_get_fd(g_socket_connection_get_socket(found->second.stream.get()));
}

void Connections::set_busy(ConnectionId id) {
  m_table.set_busy(id);
}

void Connections::set_idle(ConnectionId id) {
  m_table.set_idle(id, now());
}

void Connections::closed(ConnectionId id) {
  auto found = m_records.find(id);
  if (found == m_records.end() || found->second.taken_over) return;
  forget(id);
}

void Connections::cut(ConnectionId id) {
  // Out of the table at once, so it makes room now; the record goes when libsoup reports the close.
  m_table.remove(id);
  auto found = m_records.find(id);
  if (found == m_records.end()) return;
  g_socket_shutdown(g_socket_connection_get_socket(found->second.stream.get()), TRUE, TRUE, nullptr);
}

void Connections::answer_and_close(SoupServerMessage* message, std::string_view response) {
  const std::optional<ConnectionId> id = of(message);
  assert(id && "every message arrives on a connection the bridge accepted and has not let go");
  if (!id) return;
  Record& record = m_records.find(*id)->second;
  record.taken_over = true;
  const base::glib::ObjectPtr<GIOStream> stolen(soup_server_message_steal_connection(message));
  GSocket* socket = g_socket_connection_get_socket(record.stream.get());
  // One small write into an empty send buffer: it goes out whole, without waiting.
  g_socket_send_with_blocking(socket, response.data(), response.size(), FALSE, nullptr, nullptr);
  g_socket_shutdown(socket, FALSE, TRUE, nullptr);
  // Closing a socket that holds unread bytes resets the connection, and a client still writing its
  // body may then lose the answer. What has already arrived is read and dropped, up to a bound and
  // without waiting for more, so a small request ends cleanly; a large one is reset, as it should be.
  char sink[4096];
  for (std::size_t taken = 0; taken < kDrainLimit;) {
    const gssize read = g_socket_receive_with_blocking(socket, sink, sizeof sink, FALSE, nullptr, nullptr);
    if (read <= 0) break;
    taken += static_cast<std::size_t>(read);
  }
  g_io_stream_close(G_IO_STREAM(record.stream.get()), nullptr, nullptr);
  forget(*id);
}

void Connections::sweep() {
  for (ConnectionId id : m_table.expired(now()))
    cut(id);
  if (m_strangers > 0) {
    connection_log()->info("the bridge refused {} connection(s) from another user's sockets",
                           std::exchange(m_strangers, 0));
  }
  // A listener is checked rather than trusted: libsoup's own once stopped without a word.
  if (m_listener >= 0 && !listening(m_listener)) {
    connection_log()->error("the bridge's listening socket stopped listening; it listens again on port {}",
                            m_port);
    close_listener();
    pause_accepting(Resume::NextTurn);
  }
}

void Connections::forget(ConnectionId id) {
  m_table.remove(id);
  auto found = m_records.find(id);
  if (found == m_records.end()) return;
  m_records.erase(found);
}

}  // namespace tolvar::app::host
