#include "app/host/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace tolvar::app::host {

namespace {

constexpr std::string_view kKernelWay = "the kernel's socket lookup (sock_diag)";
constexpr std::string_view kTablesWay = "the socket tables /proc/net/tcp and /proc/net/tcp6";
constexpr std::array<const char*, 2> kTables = {"/proc/net/tcp", "/proc/net/tcp6"};

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

/// The address of `end` as the IPv6 address ::ffff:a.b.c.d.
in6_addr v4_mapped(const sockaddr_in& end) {
  in6_addr mapped{};
  mapped.s6_addr[10] = 0xff;
  mapped.s6_addr[11] = 0xff;
  std::memcpy(&mapped.s6_addr[12], &end.sin_addr, sizeof end.sin_addr);
  return mapped;
}

/// The address words of inet_diag's socket id for `end` in `family`.
std::array<std::uint32_t, 4> diag_address(const sockaddr_in& end, int family) {
  std::array<std::uint32_t, 4> words{};
  if (family == AF_INET) {
    words[0] = end.sin_addr.s_addr;
  } else {
    const in6_addr mapped = v4_mapped(end);
    std::memcpy(words.data(), &mapped, sizeof mapped);
  }
  return words;
}

/// An end as the socket tables print it: the address as native-order words in hexadecimal (one for
/// IPv4, four for IPv6), a colon and the port.
std::string table_end(const sockaddr_in& end, int family) {
  const std::array<std::uint32_t, 4> words = diag_address(end, family);
  std::string text;
  for (std::size_t i = 0; i < (family == AF_INET ? 1U : 4U); ++i)
    text += fmt::format("{:08X}", words[i]);
  return fmt::format("{}:{:04X}", text, ntohs(end.sin_port));
}

/// The whitespace-separated fields of a table line that matter: the two ends, the owner and the inode.
struct TableLine {
  std::string_view local;
  std::string_view remote;
  std::string_view uid;
  std::string_view inode;
};

std::optional<TableLine> split_line(std::string_view line) {
  std::array<std::string_view, 10> fields{};
  std::size_t count = 0;
  for (std::size_t at = 0; count < fields.size();) {
    at = line.find_first_not_of(" \t\n", at);
    if (at == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t\n", at), line.size());
    fields[count++] = line.substr(at, end - at);
    at = end;
  }
  if (count < fields.size()) return std::nullopt;
  return TableLine{.local = fields[1], .remote = fields[2], .uid = fields[7], .inode = fields[9]};
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

/// Reads the socket tables once, filling the owners of the connections `wanted` (indexes into
/// `queries`) that they list. Those they do not list stay as they are.
void read_tables(std::span<const PeerQuery> queries, std::span<const std::size_t> wanted,
                 std::span<PeerOwner> owners) {
  for (const char* path : kTables) {
    const int family = path == kTables[0] ? AF_INET : AF_INET6;
    // The connecting socket's line names its own end first.
    std::unordered_map<std::string, std::size_t> lines;
    for (std::size_t index : wanted)
      if (owners[index].kind == PeerOwner::Kind::Unknown)
        lines.emplace(
            table_end(queries[index].remote, family) + " " + table_end(queries[index].local, family), index);
    if (lines.empty()) return;
    std::FILE* table = std::fopen(path, "re");
    if (table == nullptr) continue;
    char* buffer = nullptr;
    std::size_t capacity = 0;
    std::string key;
    while (!lines.empty()) {
      const ssize_t length = ::getline(&buffer, &capacity, table);
      if (length < 0) break;
      const std::optional<TableLine> line =
          split_line(std::string_view(buffer, static_cast<std::size_t>(length)));
      if (!line) continue;
      key.assign(line->local).append(" ").append(line->remote);
      const auto found = lines.find(key);
      if (found == lines.end()) continue;
      const std::optional<std::uint64_t> uid = decimal(line->uid);
      const std::optional<std::uint64_t> inode = decimal(line->inode);
      PeerOwner& owner = owners[found->second];
      lines.erase(found);
      if (!uid || !inode) continue;
      // Like the kernel's lookup: a socket no process holds any more has no owner to speak of.
      owner = *inode == 0 ? PeerOwner{.kind = PeerOwner::Kind::Gone}
                          : PeerOwner{.kind = PeerOwner::Kind::Known, .uid = static_cast<uid_t>(*uid)};
    }
    std::free(buffer);
    std::fclose(table);
  }
}

/// A loopback connection of this process, to try a way of finding owners on: the accepted end's query.
/// Closed with the object.
class OwnConnection {
 public:
  OwnConnection() {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
        ::listen(m_listener, 1) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    m_client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_client < 0 || ::connect(m_client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      return;
    size = sizeof m_query.remote;
    m_accepted = ::accept4(m_listener, reinterpret_cast<sockaddr*>(&m_query.remote), &size, SOCK_CLOEXEC);
    m_query.local = address;
  }
  OwnConnection(const OwnConnection&) = delete;
  OwnConnection& operator=(const OwnConnection&) = delete;
  ~OwnConnection() {
    for (int fd : {m_accepted, m_client, m_listener})
      if (fd >= 0) ::close(fd);
  }

  /// Nullopt when no connection could be made (errno says why).
  [[nodiscard]] std::optional<PeerQuery> query() const {
    return m_accepted >= 0 ? std::optional(m_query) : std::nullopt;
  }

 private:
  int m_listener = -1;
  int m_client = -1;
  int m_accepted = -1;
  PeerQuery m_query{};
};

bool is_own(const PeerOwner& owner) {
  return owner.kind == PeerOwner::Kind::Known && owner.uid == ::geteuid();
}

}  // namespace

PeerOwners::PeerOwners(OwnerLookup lookup) {
  const OwnConnection own;
  const std::optional<PeerQuery> query = own.query();
  if (!query) {
    m_way = fmt::format("nothing: no loopback connection could be made to try a way on ({})",
                        std::strerror(errno));
    return;
  }
  std::string why_not_kernel = "not asked";
  if (lookup == OwnerLookup::KernelFirst) {
    m_socket = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
    if (m_socket < 0) {
      why_not_kernel = fmt::format("unavailable: {}", std::strerror(errno));
    } else if (is_own(ask_kernel(*query))) {
      m_kernel = true;
      m_way = kKernelWay;
      return;
    } else {
      why_not_kernel = "unavailable: it does not find a connection of this process";
      ::close(std::exchange(m_socket, -1));
    }
  }
  std::array<PeerOwner, 1> owner{};
  const std::array<std::size_t, 1> wanted{0};
  read_tables(std::span(&*query, 1), wanted, owner);
  if (is_own(owner[0])) {
    m_way = lookup == OwnerLookup::KernelFirst
                ? fmt::format("{} (the kernel's socket lookup is {})", kTablesWay, why_not_kernel)
                : std::string(kTablesWay);
    return;
  }
  m_way = fmt::format(
      "nothing: the kernel's socket lookup is {}, and the socket tables do not list a "
      "connection of this process",
      why_not_kernel);
}

PeerOwners::~PeerOwners() {
  if (m_socket >= 0) ::close(m_socket);
}

std::vector<PeerOwner> PeerOwners::of(std::span<const PeerQuery> queries) {
  std::vector<PeerOwner> owners(queries.size());
  std::vector<std::size_t> unanswered;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    if (m_kernel) owners[i] = ask_kernel(queries[i]);
    if (owners[i].kind == PeerOwner::Kind::Unknown) unanswered.push_back(i);
  }
  if (!unanswered.empty()) read_tables(queries, unanswered, owners);
  return owners;
}

PeerOwner PeerOwners::of(int fd) {
  PeerQuery query;
  socklen_t size = sizeof query.local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&query.local), &size) != 0 ||
      query.local.sin_family != AF_INET)
    return {};
  size = sizeof query.remote;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&query.remote), &size) != 0) {
    // A connection reset before it was looked at has no peer address any more.
    return errno == ENOTCONN ? PeerOwner{.kind = PeerOwner::Kind::Gone} : PeerOwner{};
  }
  return of(std::span(&query, 1))[0];
}

PeerOwner PeerOwners::ask_kernel(const PeerQuery& query) {
  // An IPv6 socket connected to ::ffff:127.0.0.1 is listed under IPv6 with v4-mapped addresses. Some
  // kernels find it by its IPv4 addresses too; then the answer says IPv6, and is checked as such.
  const PeerOwner v4 = ask_kernel(query, AF_INET);
  if (v4.kind != PeerOwner::Kind::Gone) return v4;
  return ask_kernel(query, AF_INET6);
}

PeerOwner PeerOwners::ask_kernel(const PeerQuery& query, int family) {
  if (m_socket < 0) return {};
  // The connecting socket, seen from its own side: its address is the source, ours the destination.
  DiagRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = ++m_sequence;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  message.request.id.idiag_sport = query.remote.sin_port;
  message.request.id.idiag_dport = query.local.sin_port;
  const std::array<std::uint32_t, 4> source = diag_address(query.remote, family);
  const std::array<std::uint32_t, 4> destination = diag_address(query.local, family);
  std::memcpy(message.request.id.idiag_src, source.data(), sizeof message.request.id.idiag_src);
  std::memcpy(message.request.id.idiag_dst, destination.data(), sizeof message.request.id.idiag_dst);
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
      const int listed_as = found->idiag_family;
      if (listed_as != AF_INET && listed_as != AF_INET6) return {};
      const std::array<std::uint32_t, 4> ours = diag_address(query.local, listed_as);
      if (found->id.idiag_dport != query.local.sin_port ||
          std::memcmp(found->id.idiag_dst, ours.data(), sizeof found->id.idiag_dst) != 0)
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
