#pragma once
// The bridge's TCP side, which libsoup's own listener cannot be trusted with: that listener stops for
// good after a single failed accept (a process out of file descriptors), and nothing limits or times
// out the connections it takes. Here the listening sockets on 127.0.0.1 are ours (Acceptor, several on
// one port): a thread of each takes every connection off it, closes those of another user and those
// whose peer is gone at once (but for the emergency stop of a sender that hung up with a window's token,
// marked hung_up), and hands the rest to this loop, the owner's first, which records each in a
// ConnectionTable and gives it to the SoupServer (soup_server_accept_iostream). So connections that
// never finish a request cannot stop the bridge, and a flood of them cannot hold up the one that
// carries the emergency stop:
//   - another user's flood never reaches the loop but for a few hung-up stops at a time, and the thread
//     keeps the kernel's queue short however busy the loop is, so a window's connection is never
//     dropped and retried by the system seconds later;
//   - what was refused is counted in the log once a second, not a line per connection or request;
//   - at most `max_connections` are open; a new one pushes out the one idle longest, but only one that
//     has had its chance (idle for `grace`: a connection is never given up for newer ones before its
//     request could arrive); when none may go, the new one is closed at once;
//   - an idle one is cut after `idle_timeout`: one whose request has not come whole, or whose answer
//     its reader takes nothing of (counted from what the reader takes, the socket's send queue
//     shrinking, not from what the bridge writes, which waits while megabytes already written drain);
//   - the connections never take the process's last descriptors: when an accepted one comes within a
//     few of the open-file limit, the bridge holds that many connections fewer from then on (logged),
//     so the store, the shell tool and the web engine keep working;
//   - when accept fails all the same for want of descriptors or memory, connections are cut as above
//     and accepting goes on once libsoup has let them go; with none to cut, accepting pauses for
//     `accept_retry` and tries again. Logged, and so is the recovery;
//   - a listening socket that fails otherwise, or is found not listening by the periodic check, is
//     replaced by a new one on the same port (the pages' origin names it). Logged.
// libsoup keeps no connection alive after its response when it did not accept it itself, so each
// connection carries one request; the bridge says "Connection: close" in every response of its own.
//
// Everything here but the acceptor's thread runs on the thread of the GLib context given to listen(),
// like the SoupServer.

#include <glib.h>
#include <libsoup/soup.h>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/admission/acceptor.h"
#include "app/host/admission/connection_table.h"
#include "app/host/admission/head_recorder.h"
#include "base/glib/owned.h"

namespace tolvar::app::host {

struct ConnectionLimits {
  /// The most connections open at once. A window needs a handful: its event stream and the commands
  /// in flight, each on a connection of its own.
  std::size_t max_connections = 32;
  /// How long a connection may stay idle: not yet a whole request, or an answer not yet taken.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(10);
  /// How long accepting pauses when the process has no descriptor left and no idle connection to cut.
  std::chrono::milliseconds accept_retry = std::chrono::milliseconds(250);
  /// How long a connection must have been idle before it may make room for a new one: time for its
  /// request to arrive after the accept, or for its answer to be read.
  std::chrono::milliseconds grace = std::chrono::milliseconds(500);
  /// How the owners of connections are found; a test may take the way a kernel without the lookup
  /// leaves.
  OwnerLookup owner_lookup = OwnerLookup::KernelFirst;
  /// Threads that accept, each on a listening socket of its own on the bridge's port (Acceptor).
  std::size_t accept_threads = 4;
};

class Connections {
 public:
  /// The whole HTTP response to a request that is answered from its head (its bytes) before libsoup
  /// reads it; nullopt for a request libsoup is to read.
  using AnswerOfHead = std::function<std::optional<std::string>(std::string_view head)>;

  /// Listens on 127.0.0.1 at a free port and hands what it accepts to `server`, which must outlive
  /// this object; the sources run on `context`. `carries_token` (AcceptorOptions) tells whether a
  /// connection whose peer hung up sent a window's token. A request that `answer_of_head` answers gets
  /// that answer, and its connection is closed, without libsoup's reading any of it. Fails with the
  /// reason when it cannot listen.
  [[nodiscard]] static std::expected<std::unique_ptr<Connections>, std::string> listen(
      SoupServer* server, GMainContext* context, ConnectionLimits limits,
      std::function<bool(std::string_view)> carries_token = {}, AnswerOfHead answer_of_head = {});
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;
  /// Stops listening and closes the connections the bridge took over; libsoup's own are closed by
  /// soup_server_disconnect.
  ~Connections();

  std::uint16_t port() const { return m_acceptors.front()->port(); }

  /// The connection `message` arrived on; nullopt when it is not one of ours.
  [[nodiscard]] std::optional<ConnectionId> of(SoupServerMessage* message) const;
  /// The descriptor of the connection's socket, for watching it; -1 when it is not one of ours. It stays
  /// this object's.
  [[nodiscard]] int descriptor(ConnectionId id) const;
  /// Whether the sender of the connection hung up before its owner could be named (Acceptor): it may
  /// be another user's, and only what is harmless may be served on it.
  [[nodiscard]] bool hung_up(ConnectionId id) const;
  /// The bytes of the head of the connection's request as libsoup read them (head_recorder.h); null when
  /// it is not one of ours. It stays this object's.
  [[nodiscard]] const RecordedHead* head(ConnectionId id) const;
  void set_busy(ConnectionId id);
  void set_idle(ConnectionId id);
  /// libsoup has closed the connection (its message's "disconnected"). Ignored for one taken over.
  void closed(ConnectionId id);
  /// Shuts the connection down in both directions. libsoup notices at once (a read or write fails),
  /// ends its message and closes it.
  void cut(ConnectionId id);
  /// Takes the connection of `message` away from libsoup, which reads nothing more of the request, sends
  /// `response` (a whole HTTP response) and closes it. `message` is gone from libsoup afterwards.
  void answer_and_close(SoupServerMessage* message, std::string_view response);

 private:
  struct Record {
    base::glib::ObjectPtr<GSocketConnection> stream;
    /// Taken away from libsoup (answer_and_close): its "disconnected" is not the end of it.
    bool taken_over = false;
    bool hung_up = false;
    std::shared_ptr<RecordedHead> head;
  };

  Connections(SoupServer* server, GMainContext* context, ConnectionLimits limits,
              AnswerOfHead answer_of_head);

  /// Takes what `acceptor` has for the loop: admitted connections, a call for room.
  void take_admitted(Acceptor& acceptor);
  /// With at least `in_use` descriptors open, lowers the capacity for good if that comes within
  /// kHeadroom of the open-file limit.
  void keep_headroom(std::size_t in_use);
  /// Cuts the idle connections a full table may give up; whether it cut any.
  bool make_room();
  /// Hands the accepted connection to libsoup, or closes it when no connection may make room for it.
  void take(Acceptor::Admitted admitted);
  void sweep();
  void forget(ConnectionId id);

  SoupServer* m_server;
  base::glib::Owned<GMainContext> m_context;
  ConnectionLimits m_limits;
  AnswerOfHead m_answer_of_head;
  ConnectionTable m_table;
  std::map<ConnectionId, Record> m_records;
  /// The acceptors of the port, each with its listening socket and thread. They outlive the sources
  /// below, which watch them and resume them.
  std::vector<std::unique_ptr<Acceptor>> m_acceptors;
  std::vector<base::glib::Owned<GSource>> m_take_sources;
  base::glib::Owned<GSource> m_resume_source;
  base::glib::Owned<GSource> m_sweep_source;
  /// What the acceptors refused since it was last logged, and when that was.
  Acceptor::Refused m_refused{};
  ConnectionTable::Instant m_refused_logged{};
};

}  // namespace tolvar::app::host
