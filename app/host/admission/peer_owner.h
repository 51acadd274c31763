#pragma once
// Who is at the other end of a loopback TCP connection. The bridge listens on 127.0.0.1, which every
// user of the machine can reach, from a socket of either family: an IPv6 socket connected to
// ::ffff:127.0.0.1 arrives as an IPv4 connection, while the kernel lists that socket under IPv6 with
// v4-mapped addresses. For loopback the kernel knows the owner of the connecting socket, and there are
// two ways to ask it:
//   1. the socket-diagnostics netlink interface (SOCK_DIAG_BY_FAMILY, inet_diag; the one `ss` uses,
//      open to every user): one exact lookup by the connection's four addresses, asked for IPv4 and,
//      where that lists no socket, for IPv6 with the addresses v4-mapped. One netlink socket is kept; a
//      few dozen lookups go in one message and the answers come with it, so a lookup never waits. The
//      kernel may lack it (inet_diag not built or not
//      loadable, netlink refused by a sandbox): it then answers every lookup "no such socket", exactly as
//      it does for a socket that is gone. So whether it works is tried once, on a connection of our own,
//      before it is trusted;
//   2. the socket tables /proc/net/tcp and /proc/net/tcp6, which list every socket of the network
//      namespace with its owner: read through once for a whole batch of connections, since a table
//      holds every socket of the machine (the closed ones waiting out their close included).
// The first way is used where it works, the second otherwise, and for a connection the first could not
// answer (a failed request). Where neither answers, the owner is Unknown, and the caller refuses it.
//
//   PeerOwners owners;                       // tries the kernel's lookup at once
//   log(owners.way());                       // which way owners are found, for the log
//   switch (owners.of(fd).kind) { case PeerOwner::Kind::Gone: … }
//
// Not thread-safe: one thread asks.

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::app::host {

struct PeerOwner {
  enum class Kind {
    /// The connecting socket, owned by `uid`.
    Known,
    /// The connecting socket is closed already (gone, or waiting out its close): nobody reads an answer.
    Gone,
    /// Nobody could say: the connection is not loopback TCP, or neither way found its socket.
    Unknown,
  };
  Kind kind = Kind::Unknown;
  uid_t uid = 0;
};

/// An accepted IPv4 connection and its two ends, as accept and getsockname give them.
struct PeerQuery {
  /// The connecting socket's address.
  sockaddr_in remote{};
  /// Ours: the listener's address.
  sockaddr_in local{};
};

/// The ways an owner may be found.
enum class OwnerLookup {
  /// The kernel's socket-diagnostics lookup where it works, the socket tables otherwise.
  KernelFirst,
  /// The socket tables only: what a kernel without the lookup leaves. For tests.
  SocketTablesOnly,
};

class PeerOwners {
 public:
  /// Connections asked of the kernel in one message; their answers fit a netlink socket's default buffer.
  static constexpr std::size_t kKernelBatch = 32;

  /// With KernelFirst, tries the kernel's lookup on a loopback connection of its own (which costs two
  /// descriptors for a moment), and falls back to the socket tables when it does not answer right.
  explicit PeerOwners(OwnerLookup lookup = OwnerLookup::KernelFirst);
  PeerOwners(const PeerOwners&) = delete;
  PeerOwners& operator=(const PeerOwners&) = delete;
  ~PeerOwners();

  /// Which way owners are found, and why when it is the tables: a line for the log.
  [[nodiscard]] const std::string& way() const { return m_way; }
  /// Whether owners are found at all; without a way every connection is refused.
  [[nodiscard]] bool finds_owners() const { return m_finds; }
  /// Whether the kernel's lookup answers: a batch then costs two system calls per kKernelBatch
  /// connections.
  [[nodiscard]] bool asks_kernel() const { return m_kernel; }

  /// The owners of the sockets at the other end of `queries`, in order: a batch costs the kernel's
  /// lookup one request per connection, and the socket tables one reading for the whole batch.
  [[nodiscard]] std::vector<PeerOwner> of(std::span<const PeerQuery> queries);
  /// The owner of the socket at the other end of `fd`, an accepted TCP connection; Unknown for any
  /// other descriptor, Gone when its peer has already reset it.
  [[nodiscard]] PeerOwner of(int fd);

 private:
  /// The kernel's answers, IPv4 first, then IPv6 for what that did not find; Unknown where it gave
  /// none (a failed request).
  void ask_kernel(std::span<const PeerQuery> queries, std::span<PeerOwner> owners);
  /// Asks under `family` for the connections `wanted`; those the kernel does not list are Gone and are
  /// added to `not_listed`.
  void ask_kernel(std::span<const PeerQuery> queries, std::span<const std::size_t> wanted, int family,
                  std::span<PeerOwner> owners, std::vector<std::size_t>& not_listed);
  /// Reads the answers to the requests numbered from `base`, one per connection of `batch`.
  void read_answers(std::span<const PeerQuery> queries, std::span<const std::size_t> batch,
                    std::uint32_t base, std::span<PeerOwner> owners, std::vector<std::size_t>& not_listed);

  int m_socket = -1;
  std::uint32_t m_sequence = 0;
  bool m_kernel = false;
  bool m_finds = false;
  std::string m_way;
};

}  // namespace tolvar::app::host
