/*
 * Asks the kernel about one Unix socket at a time over a netlink socket. open creates the
 * descriptor, and each query sends a request for an inode, then reads datagrams until one carries
 * the matching sequence number. The answer is a fixed message followed by attributes, which are
 * walked with a bounds check at each step. Queries share the descriptor and must not overlap, or
 * one could consume the other's answer.
 */
#include "computer-use/x11/unix_socket_diag.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "base/os_error.h"

namespace tolvar::computer_use::x11 {
namespace {

// Sent as a single block: the body has to follow the header directly, and nlmsg_len counts both.
struct Request {
  nlmsghdr header;
  unix_diag_req body;
};

// Reads one attribute's payload as a value of type T; none when it is too short.
template <typename T>
std::optional<T> attribute_value(const nlattr* attribute) {
  // The attribute's length includes its 4-byte header, so a 32-bit value needs nla_len of at least
  // 8. The copy below avoids assuming that the payload is aligned for T.
  if (attribute->nla_len < NLA_HDRLEN + sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, reinterpret_cast<const char*>(attribute) + NLA_HDRLEN, sizeof value);
  return value;
}

}  // namespace

std::expected<UnixSocketDiag, std::string> UnixSocketDiag::open() {
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::unexpected("cannot open sock_diag: " + base::os_error_text(errno));
  return UnixSocketDiag(std::move(fd));
}

std::optional<UnixSocketInfo> UnixSocketDiag::query(std::uint32_t inode) const {
  Request request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  // The inode doubles as the sequence number, which the kernel echoes; this is how the loop below
  // tells this answer from a late one.
  request.header.nlmsg_seq = inode;
  request.body.sdiag_family = AF_UNIX;
  // All state bits are set, so the socket is found whatever state it is in.
  request.body.udiag_states = ~0U;
  request.body.udiag_ino = inode;
  request.body.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER | UDIAG_SHOW_RQLEN;
  // No cookie: the socket is looked up by its inode alone.
  request.body.udiag_cookie[0] = request.body.udiag_cookie[1] = ~0U;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(m_fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request))
    return std::nullopt;
  // Aligned for nlmsghdr because the bytes are read in place through that type.
  alignas(nlmsghdr) std::array<char, 8192> buffer{};
  // Answers to earlier questions that were given up on are skipped by their sequence number.
  for (int attempts = 0; attempts < 8; ++attempts) {
    const ssize_t got = ::recv(m_fd.get(), buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
    const auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
    if (!NLMSG_OK(header, static_cast<std::size_t>(got))) return std::nullopt;
    if (header->nlmsg_seq != inode) continue;
    // The kernel reports a failed lookup as a message of another type, so an unknown inode ends
    // here with no value.
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
      return std::nullopt;
    const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
    if (message->udiag_ino != inode) return std::nullopt;
    UnixSocketInfo info{.inode = inode};
    std::size_t left = header->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg));
    const auto* attribute = reinterpret_cast<const nlattr*>(reinterpret_cast<const char*>(message) +
                                                            NLMSG_ALIGN(sizeof(unix_diag_msg)));
    // Each attribute must hold at least its own header and fit in what is left; a length of 0
    // would otherwise keep the walk on the same spot.
    while (left >= NLA_HDRLEN && attribute->nla_len >= NLA_HDRLEN && attribute->nla_len <= left) {
      const char* payload = reinterpret_cast<const char*>(attribute) + NLA_HDRLEN;
      const std::size_t length = attribute->nla_len - NLA_HDRLEN;
      switch (attribute->nla_type) {
        case UNIX_DIAG_NAME:
          info.name.assign(payload, length);
          if (!info.name.empty() && info.name.front() == '\0') info.name.erase(0, 1);
          break;
        case UNIX_DIAG_PEER:
          info.peer = attribute_value<std::uint32_t>(attribute).value_or(0);
          break;
        case UNIX_DIAG_RQLEN:
          if (auto queue = attribute_value<unix_diag_rqlen>(attribute)) info.unread = queue->udiag_rqueue;
          break;
        default:
          break;
      }
      // Attributes start on 4-byte boundaries: a 5-byte name has nla_len 9 and takes 12 bytes. The
      // last one may lack its padding, so stopping when step reaches left keeps the unsigned
      // subtraction from wrapping.
      const std::size_t step = NLA_ALIGN(attribute->nla_len);
      if (step >= left) break;
      left -= step;
      attribute = reinterpret_cast<const nlattr*>(reinterpret_cast<const char*>(attribute) + step);
    }
    return info;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> socket_inode(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return std::nullopt;
  // sock_diag carries inodes as 32-bit numbers, hence the narrowing to the type that query takes.
  return static_cast<std::uint32_t>(status.st_ino);
}

}  // namespace tolvar::computer_use::x11
