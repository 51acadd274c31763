#include "app/host/admission/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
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

/// What one answer of the kernel says of the connection `query`; nullopt when the kernel lists no such
/// socket under the family asked (gone, or listed under the other family).
std::optional<PeerOwner> answer_of(const nlmsghdr* header, const PeerQuery& query) {
  if (header->nlmsg_type == NLMSG_ERROR) {
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof *error)) return PeerOwner{};
    if (error->error == -ENOENT) return std::nullopt;
    return PeerOwner{};
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return PeerOwner{};
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  // Only the socket of this very connection counts, never a listener that happens to own the port.
  const int listed_as = found->idiag_family;
  if (listed_as != AF_INET && listed_as != AF_INET6) return PeerOwner{};
  const std::array<std::uint32_t, 4> ours = diag_address(query.local, listed_as);
  if (found->id.idiag_dport != query.local.sin_port ||
      std::memcmp(found->id.idiag_dst, ours.data(), sizeof found->id.idiag_dst) != 0)
    return PeerOwner{};
  if (found->idiag_state == TCP_LISTEN || found->idiag_state == TCP_SYN_SENT ||
      found->idiag_state == TCP_SYN_RECV)
    return PeerOwner{};
  // A socket no process holds any more (closed, or waiting out its close) records no owner, and nobody
  // would read an answer.
  if (found->idiag_inode == 0) return PeerOwner{.kind = PeerOwner::Kind::Gone};
  return PeerOwner{.kind = PeerOwner::Kind::Known, .uid = found->idiag_uid};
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
    std::array<PeerOwner, 1> owner{};
    if (m_socket >= 0) ask_kernel(std::span(&*query, 1), owner);
    if (is_own(owner[0])) {
      m_kernel = true;
      m_finds = true;
      m_way = kKernelWay;
      return;
    }
    why_not_kernel = m_socket < 0 ? fmt::format("unavailable: {}", std::strerror(errno))
                                  : "unavailable: it does not find a connection of this process";
    if (m_socket >= 0) ::close(std::exchange(m_socket, -1));
  }
  std::array<PeerOwner, 1> owner{};
  const std::array<std::size_t, 1> wanted{0};
  read_tables(std::span(&*query, 1), wanted, owner);
  if (is_own(owner[0])) {
    m_finds = true;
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
  if (m_kernel) ask_kernel(queries, owners);
  for (std::size_t i = 0; i < queries.size(); ++i)
    if (owners[i].kind == PeerOwner::Kind::Unknown) unanswered.push_back(i);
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

void PeerOwners::ask_kernel(std::span<const PeerQuery> queries, std::span<PeerOwner> owners) {
  // An IPv6 socket connected to ::ffff:127.0.0.1 is listed under IPv6 with v4-mapped addresses. Some
  // kernels find it by its IPv4 addresses too; then the answer says IPv6, and is checked as such.
  std::vector<std::size_t> all(queries.size());
  for (std::size_t i = 0; i < all.size(); ++i)
    all[i] = i;
  std::vector<std::size_t> not_listed;
  ask_kernel(queries, all, AF_INET, owners, not_listed);
  if (not_listed.empty()) return;
  std::vector<std::size_t> nowhere;
  ask_kernel(queries, not_listed, AF_INET6, owners, nowhere);
}

void PeerOwners::ask_kernel(std::span<const PeerQuery> queries, std::span<const std::size_t> wanted,
                            int family, std::span<PeerOwner> owners, std::vector<std::size_t>& not_listed) {
  for (std::size_t first = 0; first < wanted.size(); first += kKernelBatch) {
    const std::span<const std::size_t> batch =
        wanted.subspan(first, std::min(kKernelBatch, wanted.size() - first));
    // Unknown until the kernel says otherwise.
    for (std::size_t index : batch)
      owners[index] = {};
    if (m_socket < 0) return;
    // One request per connection, all in one message: the kernel answers each before sendto returns,
    // every answer a datagram of its own, read back together. The sequence number names the connection.
    const std::uint32_t base = m_sequence + 1;
    m_sequence += static_cast<std::uint32_t>(batch.size());
    std::vector<DiagRequest> requests(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const PeerQuery& query = queries[batch[i]];
      DiagRequest& message = requests[i];
      message.header.nlmsg_len = sizeof message;
      message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
      message.header.nlmsg_flags = NLM_F_REQUEST;
      message.header.nlmsg_seq = base + static_cast<std::uint32_t>(i);
      message.request.sdiag_family = static_cast<std::uint8_t>(family);
      message.request.sdiag_protocol = IPPROTO_TCP;
      message.request.idiag_states = ~0U;
      // The connecting socket, seen from its own side: its address is the source, ours the destination.
      message.request.id.idiag_sport = query.remote.sin_port;
      message.request.id.idiag_dport = query.local.sin_port;
      const std::array<std::uint32_t, 4> source = diag_address(query.remote, family);
      const std::array<std::uint32_t, 4> destination = diag_address(query.local, family);
      std::memcpy(message.request.id.idiag_src, source.data(), sizeof message.request.id.idiag_src);
      std::memcpy(message.request.id.idiag_dst, destination.data(), sizeof message.request.id.idiag_dst);
      message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
      message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const std::size_t bytes = requests.size() * sizeof(DiagRequest);
    if (::sendto(m_socket, requests.data(), bytes, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(bytes))
      continue;
    read_answers(queries, batch, base, owners, not_listed);
  }
}

void PeerOwners::read_answers(std::span<const PeerQuery> queries, std::span<const std::size_t> batch,
                              std::uint32_t base, std::span<PeerOwner> owners,
                              std::vector<std::size_t>& not_listed) {
  constexpr std::size_t kAnswerSize = 1024;
  std::vector<char> buffers(batch.size() * kAnswerSize);
  std::vector<iovec> vectors(batch.size());
  std::vector<mmsghdr> answers(batch.size());
  std::size_t left = batch.size();
  // Answers to earlier requests that were given up on are skipped by their sequence numbers.
  for (int reads = 0; left > 0 && reads < 4; ++reads) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      vectors[i] = iovec{.iov_base = buffers.data() + i * kAnswerSize, .iov_len = kAnswerSize};
      answers[i] = mmsghdr{};
      answers[i].msg_hdr.msg_iov = &vectors[i];
      answers[i].msg_hdr.msg_iovlen = 1;
    }
    const int got =
        ::recvmmsg(m_socket, answers.data(), static_cast<unsigned>(batch.size()), MSG_DONTWAIT, nullptr);
    if (got <= 0) return;
    for (int n = 0; n < got; ++n) {
      auto length = answers[static_cast<std::size_t>(n)].msg_len;
      for (auto* header =
               reinterpret_cast<nlmsghdr*>(buffers.data() + static_cast<std::size_t>(n) * kAnswerSize);
           NLMSG_OK(header, length); header = NLMSG_NEXT(header, length)) {
        const std::uint32_t offset = header->nlmsg_seq - base;
        if (offset >= batch.size()) continue;
        const std::size_t index = batch[offset];
        // Not listed under either family: gone.
        const std::optional<PeerOwner> answer = answer_of(header, queries[index]);
        owners[index] = answer.value_or(PeerOwner{.kind = PeerOwner::Kind::Gone});
        if (!answer) not_listed.push_back(index);
        --left;
      }
    }
  }
}

}  // namespace tolvar::app::host
