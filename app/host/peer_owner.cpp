#include "app/host/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tolvar::app::host {

namespace {

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

bool ipv4_addresses(int fd, sockaddr_in& local, sockaddr_in& remote) {
  socklen_t size = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET)
    return false;
  size = sizeof remote;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &size) == 0 && remote.sin_family == AF_INET;
}

}  // namespace

PeerOwners::~PeerOwners() {
  if (m_socket >= 0) ::close(m_socket);
}

PeerOwner PeerOwners::of(int fd) {
  sockaddr_in local{};
  sockaddr_in remote{};
  if (!ipv4_addresses(fd, local, remote)) {
    // A connection reset before it was looked at has no peer address any more.
    return errno == ENOTCONN ? PeerOwner{.kind = PeerOwner::Kind::Gone} : PeerOwner{};
  }
  if (m_unavailable) return {};
  if (m_socket < 0) {
    m_socket = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
    if (m_socket < 0) {
      m_unavailable = true;
      return {};
    }
  }

  // The connecting socket, seen from its own side: its address is the source, ours the destination.
  DiagRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = ++m_sequence;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  message.request.id.idiag_sport = remote.sin_port;
  message.request.id.idiag_dport = local.sin_port;
  message.request.id.idiag_src[0] = remote.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(m_socket, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message))
    return {};

  // The kernel answers an exact lookup before sendto returns; an answer to an earlier request that was
  // given up on is skipped by its sequence number.
  alignas(nlmsghdr) std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t got = ::recv(m_socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < 0) return {};
    auto length = static_cast<unsigned>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_seq != m_sequence) continue;
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof *error)) return {};
        return error->error == -ENOENT ? PeerOwner{.kind = PeerOwner::Kind::Gone} : PeerOwner{};
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return {};
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // Only the socket of this very connection counts, never a listener that happens to own the port.
      if (found->id.idiag_dport != local.sin_port || found->id.idiag_dst[0] != local.sin_addr.s_addr)
        return {};
      if (found->idiag_state == TCP_LISTEN || found->idiag_state == TCP_SYN_SENT ||
          found->idiag_state == TCP_SYN_RECV)
        return {};
      // A socket no process holds any more (closed, or waiting out its close) records no owner, and
      // nobody would read an answer.
      if (found->idiag_inode == 0) return PeerOwner{.kind = PeerOwner::Kind::Gone};
      return PeerOwner{.kind = PeerOwner::Kind::Known, .uid = found->idiag_uid};
    }
  }
}

}  // namespace tolvar::app::host
