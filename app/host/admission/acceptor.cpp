#include "app/host/admission/acceptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"

namespace tolvar::app::host {

namespace {

// The most bytes of a hung-up peer's request looked at for a token.
constexpr std::size_t kTokenPeekLimit = 8 * 1024;

constexpr const char* kThreadName = "bridge-accept";
// Connections waiting to be accepted; the thread keeps the queue short, this only covers a burst.
constexpr int kBacklog = SOMAXCONN;
// Accepted connections whose owners are looked up together: what accept gives at once, up to a batch.
// The kernel is asked for a few dozen in one message (PeerOwners::kKernelBatch). The socket tables are
// read once per batch, and a reading walks every socket of the machine (a tenth of a second under a
// flood): a batch takes the whole queue, or the queue would fill while the tables are read.
constexpr std::size_t kTablesBatch = kBacklog;
// The most accepts between two looks at the clock (the listener's check) and at the wake-up descriptor.
constexpr std::size_t kAcceptsPerRound = kBacklog;

std::shared_ptr<spdlog::logger> acceptor_log() {
  return base::logger("app.host");
}

std::string error_text(int error) {
  return std::strerror(error);
}

bool listening(int fd) {
  int value = 0;
  socklen_t size = sizeof value;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &size) == 0 && value != 0;
}

/// Closes a connection that is not served, with a reset: nothing of it lingers on our side (a flood
/// would otherwise leave a socket waiting out its close for every connection).
void refuse(int fd) {
  const linger abort{.l_onoff = 1, .l_linger = 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

/// A peer that connected and closed (or reset) without a word: nothing to read, nobody to answer.
bool peer_gone(int fd) {
  char first = 0;
  const ssize_t peeked = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
  return peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

void poke(int eventfd) {
  const std::uint64_t one = 1;
  // A full counter is readable all the same.
  [[maybe_unused]] const ssize_t written = ::write(eventfd, &one, sizeof one);
}

void drain(int eventfd) {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t read = ::read(eventfd, &count, sizeof count);
}

}  // namespace

Acceptor::Acceptor(AcceptorOptions options)
    : m_options(options), m_owners(options.lookup), m_user(::geteuid()), m_port(options.port) {}

std::expected<std::unique_ptr<Acceptor>, std::string> Acceptor::start(AcceptorOptions options) {
  std::unique_ptr<Acceptor> acceptor(new Acceptor(options));
  acceptor->m_ready = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  acceptor->m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (acceptor->m_ready < 0 || acceptor->m_wake < 0)
    return std::unexpected(fmt::format("cannot listen on 127.0.0.1: {}", error_text(errno)));
  if (auto opened = acceptor->open_listener(); !opened) return std::unexpected(opened.error());
  const std::string& way = acceptor->m_owners.way();
  if (!acceptor->m_owners.finds_owners())
    acceptor_log()->error(
        "the bridge finds the owners of connections through {}; it refuses every connection", way);
  else if (options.port == 0)
    acceptor_log()->info("the bridge finds the owners of connections through {}", way);
  acceptor->m_checked = std::chrono::steady_clock::now();
  acceptor->m_thread = std::thread([raw = acceptor.get()] { raw->run(); });
  // Named for whoever looks at the process's threads (and for the desktop test, which stops this one).
  pthread_setname_np(acceptor->m_thread.native_handle(), kThreadName);
  return acceptor;
}

Acceptor::~Acceptor() {
  m_stopping = true;
  if (m_wake >= 0) poke(m_wake);
  if (m_thread.joinable()) m_thread.join();
  if (m_listener >= 0) ::close(m_listener);
  for (const auto* waiting : {&m_named, &m_hung_up})
    for (const Admitted& connection : *waiting)
      ::close(connection.fd);
  for (int fd : {m_ready, m_wake})
    if (fd >= 0) ::close(fd);
}

std::expected<void, std::string> Acceptor::open_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fmt::format("cannot listen on 127.0.0.1: {}", error_text(errno)));
  const int one = 1;
  // Rebinding the same port after a failure must not wait for the old connections' TIME_WAIT; on
  // Linux this never lets a second socket listen on a port that one listens on.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port's other acceptors listen on it too; the system lets only this user's sockets join them.
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  // A connection joins the queue to be accepted only once its first bytes (or its end) arrive: a window
  // sends its request at once, while a flood of connections that never send stays out of the queue,
  // which it otherwise overflows (the system then drops the window's connection and tries it again a
  // second or more later), and costs this thread nothing. One that has still sent nothing after a second
  // is queued all the same, and refused or cut as before.
  const int defer_seconds = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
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
  m_address = address;
  // Set once: a listener opened again takes the same port, and the loop reads it meanwhile.
  if (m_port == 0) m_port = ntohs(address.sin_port);
  return {};
}

Acceptor::Taken Acceptor::take(std::size_t at_most) {
  Taken taken;
  const std::scoped_lock lock(m_mutex);
  drain(m_ready);
  const auto move_from = [&](std::deque<Admitted>& waiting, std::size_t most) {
    for (std::size_t moved = 0; moved < most && !waiting.empty() && taken.admitted.size() < at_most;
         ++moved) {
      taken.admitted.push_back(waiting.front());
      waiting.pop_front();
    }
  };
  move_from(m_named, at_most);
  move_from(m_hung_up, kHungUpPerTake);
  taken.room_wanted = std::exchange(m_room_wanted, false);
  if (!m_named.empty() || !m_hung_up.empty()) poke(m_ready);
  return taken;
}

void Acceptor::resume() {
  poke(m_wake);
}

Acceptor::Refused Acceptor::take_refused() {
  Refused refused{.strangers = m_strangers.exchange(0), .unknown = m_unknown.exchange(0)};
  const std::scoped_lock lock(m_mutex);
  refused.hung_up = std::exchange(m_hung_up_refused, {});
  return refused;
}

void Acceptor::run() {
  while (!m_stopping) {
    if (m_listener < 0) {
      reopen_listener();
      continue;
    }
    std::array<pollfd, 2> watched{
        {{.fd = m_listener, .events = POLLIN, .revents = 0}, {.fd = m_wake, .events = POLLIN, .revents = 0}}};
    const int ready =
        ::poll(watched.data(), watched.size(), static_cast<int>(m_options.listener_check.count()));
    if (watched[1].revents != 0) drain(m_wake);
    if (ready > 0 && watched[0].revents != 0 && !accept_batch()) sleep(m_options.retry);
    check_listener();
  }
}

bool Acceptor::accept_batch() {
  const std::size_t batch_size = m_owners.asks_kernel() ? PeerOwners::kKernelBatch : kTablesBatch;
  std::vector<int> batch;
  std::vector<PeerQuery> queries;
  for (std::size_t round = 0; round < kAcceptsPerRound && !m_stopping && m_listener >= 0; ++round) {
    PeerQuery query{.local = m_address};
    socklen_t size = sizeof query.remote;
    const int fd = ::accept4(m_listener, reinterpret_cast<sockaddr*>(&query.remote), &size,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      // Deciding what was accepted may free what the next accept lacks.
      if (!batch.empty()) {
        settle(batch, queries);
        if (error != EAGAIN && error != EWOULDBLOCK) continue;
      }
      switch (accept_failed(error)) {
        case Next::Wait:
          return true;
        case Next::Retry:
          continue;
        case Next::Starve:
          return false;
      }
    }
    if (m_starved) {
      m_starved = false;
      acceptor_log()->info("the bridge accepts connections again");
    }
    // Cheaper than any lookup, and a flood's connections are mostly closed by the time they are taken.
    if (query.remote.sin_family != AF_INET || peer_gone(fd)) {
      ::close(fd);
      continue;
    }
    batch.push_back(fd);
    queries.push_back(query);
    if (batch.size() >= batch_size) settle(batch, queries);
  }
  settle(batch, queries);
  return true;
}

void Acceptor::settle(std::vector<int>& batch, std::vector<PeerQuery>& queries) {
  if (batch.empty()) return;
  const std::vector<PeerOwner> owners = m_owners.of(queries);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const PeerOwner& owner = owners[i];
    if (owner.kind == PeerOwner::Kind::Known && owner.uid == m_user) {
      admit({.fd = batch[i], .hung_up = false});
      continue;
    }
    if (owner.kind == PeerOwner::Kind::Gone) {
      const HungUpRequest request = hung_up_request(batch[i]);
      if (request.served) {
        admit({.fd = batch[i], .hung_up = true});
        continue;
      }
      const std::scoped_lock lock(m_mutex);
      m_hung_up_refused.add(request.asked_for);
    }
    if (owner.kind == PeerOwner::Kind::Known) ++m_strangers;
    if (owner.kind == PeerOwner::Kind::Unknown) ++m_unknown;
    refuse(batch[i]);
  }
  batch.clear();
  queries.clear();
}

HungUpRequest Acceptor::hung_up_request(int fd) const {
  // The head of a request is a few hundred bytes; one that has not arrived whole by now never will, its
  // sender having hung up.
  std::array<char, kTokenPeekLimit> received{};
  const ssize_t peeked = ::recv(fd, received.data(), received.size(), MSG_PEEK | MSG_DONTWAIT);
  return judge_hung_up(
      std::string_view(received.data(), static_cast<std::size_t>(std::max<ssize_t>(peeked, 0))),
      m_options.carries_token);
}

void Acceptor::admit(Admitted connection) {
  int dropped = -1;
  std::size_t limit = 0;
  {
    const std::scoped_lock lock(m_mutex);
    std::deque<Admitted>& waiting = connection.hung_up ? m_hung_up : m_named;
    limit = connection.hung_up ? kHungUpWaitingLimit : kWaitingLimit;
    if (waiting.size() >= limit) {
      dropped = waiting.front().fd;
      waiting.pop_front();
    }
    waiting.push_back(connection);
  }
  if (dropped >= 0) {
    ::close(dropped);
    acceptor_log()->debug("a connection closed: {} of its kind wait for the bridge already", limit);
  }
  signal_ready();
}

Acceptor::Next Acceptor::accept_failed(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return Next::Wait;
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
      return Next::Retry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: {
      if (!m_starved) {
        m_starved = true;
        acceptor_log()->warn(
            "the bridge cannot accept a connection: {}; it closes idle connections and tries again",
            error_text(error));
      }
      {
        const std::scoped_lock lock(m_mutex);
        m_room_wanted = true;
      }
      signal_ready();
      return Next::Starve;
    }
    default:
      acceptor_log()->error("the bridge's listening socket failed: {}; it listens again on port {}",
                            error_text(error), m_port);
      ::close(m_listener);
      m_listener = -1;
      return Next::Wait;
  }
}

void Acceptor::check_listener() {
  const auto now = std::chrono::steady_clock::now();
  if (m_listener < 0 || now - m_checked < m_options.listener_check) return;
  m_checked = now;
  // A listener is checked rather than trusted: libsoup's own once stopped without a word.
  if (listening(m_listener)) return;
  acceptor_log()->error("the bridge's listening socket stopped listening; it listens again on port {}",
                        m_port);
  ::close(m_listener);
  m_listener = -1;
}

void Acceptor::reopen_listener() {
  if (auto opened = open_listener(); !opened) {
    acceptor_log()->error("the bridge cannot listen again: {}; it tries again", opened.error());
    sleep(m_options.retry);
    return;
  }
  acceptor_log()->info("the bridge listens again on port {}", m_port);
}

void Acceptor::signal_ready() {
  poke(m_ready);
}

void Acceptor::sleep(std::chrono::milliseconds timeout) {
  pollfd wake{.fd = m_wake, .events = POLLIN, .revents = 0};
  if (::poll(&wake, 1, static_cast<int>(timeout.count())) > 0) drain(m_wake);
}

}  // namespace tolvar::app::host
