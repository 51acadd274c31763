#pragma once
// Host lookups for web_fetch. The resolver is a seam: the tool uses the operating system's, tests hand
// in their own answers (a name with a public and a loopback address, say) without touching DNS.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/ip_address.h"

namespace tolvar::tools::web_fetch {

/// Looks up a host name (never an IP literal: resolve_host answers those itself) for connections to
/// `port`. Yields the addresses in the resolver's order (possibly none), or fails with the resolver's
/// text. May block; must be callable from any thread.
using NameResolver = std::function<std::expected<std::vector<base::net::IpAddress>, std::string>(
    std::string_view host, std::uint16_t port)>;

/// The operating system's resolver (getaddrinfo, one answer per address), blocking the calling thread
/// until it answers. Its failure texts are the system's ("Name or service not known").
[[nodiscard]] NameResolver system_name_resolver();

/// The addresses of `host` as a fetch target names it: an IPv4 or IPv6 literal (without brackets) is its
/// own one address and asks nobody; any other host is looked up with `resolver`.
[[nodiscard]] std::expected<std::vector<base::net::IpAddress>, std::string> resolve_host(
    const NameResolver& resolver, std::string_view host, std::uint16_t port);

}  // namespace tolvar::tools::web_fetch
