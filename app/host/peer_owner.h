#pragma once
// Who is at the other end of a loopback TCP connection. The bridge listens on 127.0.0.1, which every
// user of the machine can reach; their connections cost it descriptors and turns of its loop before a
// request is even read. For loopback the kernel knows the owner of the connecting socket: one exact
// lookup by the connection's four addresses through the socket-diagnostics netlink interface
// (SOCK_DIAG_BY_FAMILY, inet_diag; the interface `ss` uses, open to every user) answers with it. One
// netlink socket is kept and the answer comes with the request, so the lookup never waits.
//
//   PeerOwners owners;
//   switch (owners.of(fd).kind) { case PeerOwner::Kind::Gone: … }

#include <sys/types.h>

#include <cstdint>

namespace tolvar::app::host {

struct PeerOwner {
  enum class Kind {
    /// The connecting socket, owned by `uid`.
    Known,
    /// The connecting socket is closed already (gone, or waiting out its close): nobody reads an answer.
    Gone,
    /// The kernel cannot be asked here (no netlink, another kind of address) or did not say.
    Unknown,
  };
  Kind kind = Kind::Unknown;
  uid_t uid = 0;
};

class PeerOwners {
 public:
  PeerOwners() = default;
  PeerOwners(const PeerOwners&) = delete;
  PeerOwners& operator=(const PeerOwners&) = delete;
  ~PeerOwners();

  /// The owner of the socket at the other end of `fd`, an accepted IPv4 TCP connection.
  [[nodiscard]] PeerOwner of(int fd);

 private:
  int m_socket = -1;
  std::uint32_t m_sequence = 0;
  /// Opening the netlink socket failed once: the kernel is not asked again.
  bool m_unavailable = false;
};

}  // namespace tolvar::app::host
