#include "app/host/admission/connections.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/glib/main_loop.h"
#include "base/log.h"
#include "base/try.h"

namespace tolvar::app::host {

namespace {

// Admitted connections handed to libsoup in one turn of the loop: a turn that took hundreds at once
// would hold the loop for as long as that takes, and the window's request accepted just before would
// wait that long to be read.
constexpr std::size_t kTakePerTurn = 64;
// Bytes already received that are read and dropped before a taken-over connection is closed (below).
constexpr std::size_t kDrainLimit = 64 * 1024;
// Descriptors the bridge leaves to the rest of the process (the store's journal, the shell tool's
// pipes, the web engine) when the open-file limit comes near, and the fewest connections the windows
// still need then: each window's event stream and a command or two.
constexpr std::size_t kHeadroom = 4;
constexpr std::size_t kFewestConnections = 4;
// How often the refused connections and requests are counted in the log.
constexpr std::chrono::seconds kRefusalsLoggedEvery{1};

std::shared_ptr<spdlog::logger> connection_log() {
  return base::logger("app.host");
}

ConnectionTable::Instant now() {
  return std::chrono::steady_clock::now();
}

int fd_of(GSocketConnection* stream) {
  return g_socket_get_fd(g_socket_connection_get_socket(stream));
}

// The bytes written into the connection's socket that its reader has not taken yet; 0 when they cannot be
// counted.
std::size_t send_queue(GSocketConnection* stream) {
  int queued = 0;
  if (::ioctl(fd_of(stream), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

// Each connection's remote address object carries its id: libsoup hands the same object back for
// every message of the connection (soup_server_message_get_remote_address).
GQuark connection_quark() {
  static const GQuark quark = g_quark_from_static_string("tolvar-bridge-connection");
  return quark;
}

// Sends `response` on a connection that libsoup reads no more of and shuts the sending side; the
// connection is closed next, by the caller or by libsoup.
void answer_on(GSocket* socket, std::string_view response) {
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
}

}  // namespace

Connections::Connections(SoupServer* server, GMainContext* context, ConnectionLimits limits,
                         AnswerOfHead answer_of_head)
    : m_server(server),
      m_context(base::glib::ref_context(context)),
      m_limits(limits),
      m_answer_of_head(std::move(answer_of_head)),
      m_table(std::max<std::size_t>(limits.max_connections, 1), limits.idle_timeout, limits.grace) {}

std::expected<std::unique_ptr<Connections>, std::string> Connections::listen(
    SoupServer* server, GMainContext* context, ConnectionLimits limits,
    std::function<bool(std::string_view)> carries_token, AnswerOfHead answer_of_head) {
  std::unique_ptr<Connections> connections(
      new Connections(server, context, limits, std::move(answer_of_head)));
  // The check runs a few times per idle limit, so a connection goes at most a quarter late.
  const auto period =
      std::clamp(limits.idle_timeout / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  std::uint16_t port = 0;
  for (std::size_t i = 0; i < std::max<std::size_t>(limits.accept_threads, 1); ++i) {
    Acceptor& acceptor =
        *connections->m_acceptors.emplace_back(TRY(Acceptor::start({.retry = limits.accept_retry,
                                                                    .listener_check = period,
                                                                    .lookup = limits.owner_lookup,
                                                                    .carries_token = carries_token,
                                                                    .port = port})));
    port = acceptor.port();
    connections->m_take_sources.push_back(base::glib::run_when_readable(
        context, acceptor.ready_fd(),
        [self = connections.get(), &acceptor] { self->take_admitted(acceptor); }));
  }
  connections->m_sweep_source =
      base::glib::run_every(context, period, [self = connections.get()] { self->sweep(); });
  return connections;
}

Connections::~Connections() {
  m_sweep_source.reset();
  m_resume_source.reset();
  m_take_sources.clear();
  m_acceptors.clear();
  for (auto& [id, record] : m_records)
    g_io_stream_close(G_IO_STREAM(record.stream.get()), nullptr, nullptr);
}

void Connections::take_admitted(Acceptor& acceptor) {
  Acceptor::Taken taken = acceptor.take(kTakePerTurn);
  for (const Acceptor::Admitted& admitted : taken.admitted)
    take(admitted);
  if (!taken.room_wanted) return;
  keep_headroom(std::numeric_limits<std::size_t>::max());
  if (!make_room()) return;  // the acceptor tries again after its pause
  // On the loop's next turn, when libsoup lets go of the connections just cut, which frees their
  // descriptors. Not when the loop is idle: under a flood it never is.
  m_resume_source = base::glib::post_cancellable(
      m_context.get(),
      [this] {
        m_resume_source.reset();
        for (const std::unique_ptr<Acceptor>& each : m_acceptors)
          each->resume();
      },
      G_PRIORITY_DEFAULT);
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

void Connections::take(Acceptor::Admitted admitted) {
  const int fd = admitted.fd;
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
  auto head = std::make_shared<RecordedHead>();
  // libsoup reads the request through a copy of its head, which the admission judges; some requests are
  // answered as their heads end, before libsoup reads them.
  HeadAnswer answer;
  if (m_answer_of_head)
    answer = [answer_of = m_answer_of_head](GIOStream* connection, std::string_view head_bytes) {
      const std::optional<std::string> response = answer_of(head_bytes);
      if (!response) return false;
      answer_on(g_socket_connection_get_socket(G_SOCKET_CONNECTION(connection)), *response);
      return true;
    };
  const base::glib::ObjectPtr<GIOStream> recording =
      recording_stream(G_IO_STREAM(stream.get()), head, std::move(answer));
  m_records.emplace(id, Record{.stream = std::move(stream),
                               .taken_over = false,
                               .hung_up = admitted.hung_up,
                               .head = std::move(head)});
  // libsoup starts reading at once: the request may be answered, refused or even closed before this
  // returns, so nothing of the record is used after it.
  soup_server_accept_iostream(m_server, recording.get(), local.get(), remote.get(), nullptr);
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
  return fd_of(found->second.stream.get());
}

bool Connections::hung_up(ConnectionId id) const {
  auto found = m_records.find(id);
  return found != m_records.end() && found->second.hung_up;
}

const RecordedHead* Connections::head(ConnectionId id) const {
  auto found = m_records.find(id);
  return found == m_records.end() ? nullptr : found->second.head.get();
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
  answer_on(g_socket_connection_get_socket(record.stream.get()), response);
  g_io_stream_close(G_IO_STREAM(record.stream.get()), nullptr, nullptr);
  forget(*id);
}

void Connections::sweep() {
  const ConnectionTable::Instant at = now();
  // A reader that takes a long answer slowly is not idle: the bridge may write nothing for longer than the
  // idle limit while the megabytes it wrote into the socket drain (it writes again only once a third of
  // them have gone), but what waits in the socket shrinks as the reader takes it.
  for (const auto& [id, record] : m_records)
    if (!record.taken_over) m_table.queued(id, send_queue(record.stream.get()), at);
  for (ConnectionId id : m_table.expired(at))
    cut(id);
  for (const std::unique_ptr<Acceptor>& acceptor : m_acceptors) {
    Acceptor::Refused taken = acceptor->take_refused();
    m_refused.strangers += taken.strangers;
    m_refused.unknown += taken.unknown;
    m_refused.hung_up.merge(taken.hung_up);
  }
  // A line a second at most for each kind, however many a flood brings.
  if (at - m_refused_logged < kRefusalsLoggedEvery) return;
  m_refused_logged = at;
  Acceptor::Refused refused = std::exchange(m_refused, {});
  if (refused.strangers > 0)
    connection_log()->info("the bridge refused {} connection(s) from another user's sockets",
                           refused.strangers);
  if (refused.unknown > 0)
    connection_log()->warn("the bridge refused {} connection(s) whose owner it could not find",
                           refused.unknown);
  if (!refused.hung_up.empty()) connection_log()->warn("{}", refused.hung_up.summary());
}

void Connections::forget(ConnectionId id) {
  m_table.remove(id);
  auto found = m_records.find(id);
  if (found == m_records.end()) return;
  m_records.erase(found);
}

}  // namespace tolvar::app::host
