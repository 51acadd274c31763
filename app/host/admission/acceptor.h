#pragma once
// The bridge's listening socket and the thread that takes connections off it. The thread does nothing
// else: it accepts, closes a connection whose peer is gone already or whose owner is not this user (or
// cannot be found, PeerOwners), and queues the rest for the loop that serves them. A flood of another
// user's connections then costs the loop nothing, and the thread keeps the kernel's queue of waiting
// connections short however busy the loop is: a connection dropped from a full queue is tried again
// by the system only a second or more later, and the emergency stop would wait that long. A connection
// is queued only once its first bytes arrive (TCP_DEFER_ACCEPT), or after a second without any: a flood
// of connections that never send does not reach the queue at all.
//
// What the loop must do, the thread asks for through ready_fd(), which is readable while there is
// something to take():
//   - the admitted connections, oldest first: the owner's, then up to kHungUpPerTake hung-up ones. At
//     most kWaitingLimit of the owner's and kHungUpWaitingLimit hung-up ones wait; beyond that the
//     oldest of its kind is closed, so a loop that is held up cannot make the thread pile up descriptors;
//   - room: accept failed for want of descriptors or memory. The loop cuts what it can and calls
//     resume(); without that call the thread tries again after `retry`.
// A connection whose peer has hung up already has no owner the kernel can name (the peer's socket is
// gone): it may be another user's, who may hold a window's token (hung_up_requests.h). When the request
// it sent is the emergency stop with a window's token (the bytes it sent are looked at, `carries_token`
// tells whether they carry one), it is handed on marked `hung_up`; every other one is closed and counted
// by what it asked for. The connections named at accept, the owner's, wait apart from these and are
// taken first, a few of these after them each time: no number of hung-up stops can cost the owner's
// connections their place or hold up the loop that serves them.
//
// Several acceptors may share one port, each with a listening socket and a thread of its own
// (SO_REUSEPORT): the system spreads new connections over their queues, so a thread that waits for a
// processor (a flood keeps every one busy) holds up only its share of them, and the queues together
// hold as many more. Only a socket of the same effective user can join such a port: another user can
// neither listen on it nor take its connections.
//
// A listening socket that fails, or is found not listening (checked every `listener_check`), is
// replaced by a new one on the same port (the pages' origin names it). Each of these is logged, and so
// is the recovery; which way owners are found is logged once at the start, by the port's first acceptor.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/host/admission/hung_up_requests.h"
#include "app/host/admission/peer_owner.h"

namespace tolvar::app::host {

struct AcceptorOptions {
  /// How long accepting pauses when it failed for want of resources and nobody made room, or when the
  /// listener could not be opened again.
  std::chrono::milliseconds retry = std::chrono::milliseconds(250);
  /// How often the listening socket is checked.
  std::chrono::milliseconds listener_check = std::chrono::seconds(1);
  OwnerLookup lookup = OwnerLookup::KernelFirst;
  /// Whether the bytes a connection has sent carry a window's token; called on the accepting thread for
  /// connections whose peer has hung up and whose request is the emergency stop. None: every such
  /// connection is closed.
  std::function<bool(std::string_view received)> carries_token{};
  /// The port of the acceptors this one joins; 0: a free port, for the first.
  std::uint16_t port = 0;
};

class Acceptor {
 public:
  /// Connections named at accept that may wait for the loop at once.
  static constexpr std::size_t kWaitingLimit = 256;
  /// Hung-up connections that may wait at once. Each carries the same stop, so a few do what many would;
  /// room for the stops of a page or two that closed as they went out.
  static constexpr std::size_t kHungUpWaitingLimit = 64;
  /// Hung-up connections handed on by one take(), after every connection named at accept that fits.
  static constexpr std::size_t kHungUpPerTake = 4;

  /// Listens on 127.0.0.1 at a free port, or at `options.port` beside the acceptors there, and starts
  /// the thread. Fails with the reason when it cannot listen.
  [[nodiscard]] static std::expected<std::unique_ptr<Acceptor>, std::string> start(AcceptorOptions options);
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;
  /// Stops the thread and closes the listener and the connections nobody took.
  ~Acceptor();

  std::uint16_t port() const { return m_port; }
  /// Readable while take() has something; for the loop to watch. Owned by the acceptor.
  int ready_fd() const { return m_ready; }

  struct Admitted {
    /// A non-blocking descriptor the caller now owns.
    int fd = -1;
    /// Its sender hung up before its owner could be named: it may be another user's.
    bool hung_up = false;
  };
  struct Taken {
    /// Admitted connections: those named at accept first, then hung-up ones, each oldest first.
    std::vector<Admitted> admitted;
    /// Accepting stopped for want of descriptors or memory: the caller cuts what it can, then resume().
    bool room_wanted = false;
  };
  /// Up to `at_most` admitted connections, and whether room is wanted. From any thread; ready_fd()
  /// stays readable while more wait.
  [[nodiscard]] Taken take(std::size_t at_most);
  /// Accepting goes on at once after it stopped for want of resources. From any thread.
  void resume();

  /// Connections refused as another user's, and as nobody's known, and the requests of hung-up senders
  /// refused, since the last call.
  struct Refused {
    std::size_t strangers = 0;
    std::size_t unknown = 0;
    HungUpRefusals hung_up{};
  };
  [[nodiscard]] Refused take_refused();

 private:
  explicit Acceptor(AcceptorOptions options);

  [[nodiscard]] std::expected<void, std::string> open_listener();
  void run();
  /// Accepts what waits, up to a batch; false when accepting must pause for want of resources.
  bool accept_batch();
  /// Decides the accepted connections of `batch`: admitted are queued, the rest closed.
  void settle(std::vector<int>& batch, std::vector<PeerQuery>& queries);
  void admit(Admitted connection);
  /// What the request the hung-up peer of `fd` sent is.
  [[nodiscard]] HungUpRequest hung_up_request(int fd) const;
  /// Handles a failed accept of an empty batch; what the thread does next.
  enum class Next { Wait, Retry, Starve };
  Next accept_failed(int error);
  void check_listener();
  void reopen_listener();
  void signal_ready();
  /// Waits until woken (resume(), stop) or `timeout` passes.
  void sleep(std::chrono::milliseconds timeout);

  AcceptorOptions m_options;
  PeerOwners m_owners;
  uid_t m_user;
  int m_listener = -1;
  sockaddr_in m_address{};
  std::uint16_t m_port = 0;
  /// eventfds: the loop's (something to take) and the thread's (resume, stop).
  int m_ready = -1;
  int m_wake = -1;
  std::atomic<bool> m_stopping = false;
  std::chrono::steady_clock::time_point m_checked{};
  /// While accepting fails for want of resources; logged once when it starts and once when it ends.
  bool m_starved = false;

  std::mutex m_mutex;
  std::deque<Admitted> m_named;
  std::deque<Admitted> m_hung_up;
  bool m_room_wanted = false;
  HungUpRefusals m_hung_up_refused;

  std::atomic<std::size_t> m_strangers = 0;
  std::atomic<std::size_t> m_unknown = 0;
  std::thread m_thread;
};

}  // namespace tolvar::app::host
