/*
 * Turns a host into the IP addresses a connection can go to. resolve_host answers an address
 * literal itself and passes any other host to the resolver it is given. The system resolver walks
 * getaddrinfo's linked list, converts each entry to the program's own address type and keeps the
 * list's order.
 */
#include "tools/web_fetch/host_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

namespace tolvar::tools::web_fetch {
namespace {

namespace net = base::net;

struct AddrinfoFree {
  // freeaddrinfo releases the whole chain, so owning the head is enough.
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

std::optional<net::IpAddress> address_of(const addrinfo& entry) {
  if (entry.ai_family == AF_INET && entry.ai_addrlen >= sizeof(sockaddr_in)) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry.ai_addr);
    return net::Ipv4Address{ntohl(v4->sin_addr.s_addr)};
  }
  if (entry.ai_family == AF_INET6 && entry.ai_addrlen >= sizeof(sockaddr_in6)) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry.ai_addr);
    net::Ipv6Address address;
    // Each piece joins two bytes, high byte first: 0x20 and 0x01 give 0x2001.
    for (int i = 0; i < 8; ++i) {
      address.pieces[i] =
          static_cast<std::uint16_t>(v6->sin6_addr.s6_addr[2 * i] << 8 | v6->sin6_addr.s6_addr[2 * i + 1]);
    }
    return address;
  }
  return std::nullopt;
}

std::expected<std::vector<net::IpAddress>, std::string> getaddrinfo_lookup(std::string_view host,
                                                                           std::uint16_t port) {
  // getaddrinfo needs a terminated string, which a string_view does not promise.
  const std::string name(host);
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int code = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  if (code == EAI_SYSTEM) {
    // Saved first, because the calls that build the message may change errno.
    const int error = errno;
    return std::unexpected(fmt::format("{} (os error {})", std::strerror(error), error));
  }
  if (code != 0) return std::unexpected(std::string(::gai_strerror(code)));
  // Ownership starts only after both error returns, since a failed lookup leaves no list to free.
  const std::unique_ptr<addrinfo, AddrinfoFree> list(found);
  std::vector<net::IpAddress> addresses;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (std::optional<net::IpAddress> address = address_of(*entry)) addresses.push_back(*address);
  }
  return addresses;
}

}  // namespace

NameResolver system_name_resolver() {
  return getaddrinfo_lookup;
}

std::expected<std::vector<net::IpAddress>, std::string> resolve_host(const NameResolver& resolver,
                                                                     std::string_view host,
                                                                     std::uint16_t port) {
  if (std::optional<net::IpAddress> literal = net::parse_ip_address(host))
    return std::vector<net::IpAddress>{*literal};
  return resolver(host, port);
}

}  // namespace tolvar::tools::web_fetch
