#pragma once
// IP addresses: the literal hosts of URLs, the answers of a resolver, and which addresses are not public
// (web_fetch refuses those, to keep a fetch away from the user's own machine and network).
//
//   format_ip_address(Ipv6Address{{0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001}})  ->  "::ffff:10.0.0.1"
//   is_refused_address(Ipv4Address{0x7f000001})                           ->  true (loopback)

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvar::base::net {

struct Ipv4Address {
  /// The address in host order: 127.0.0.1 is 0x7f000001.
  std::uint32_t value = 0;

  bool operator==(const Ipv4Address&) const = default;
};

struct Ipv6Address {
  /// The eight 16-bit pieces, most significant first.
  std::array<std::uint16_t, 8> pieces{};

  bool operator==(const Ipv6Address&) const = default;
};

using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

/// The address as a bare IP address: IPv4 in dotted decimal, IPv6 in the compressed form of RFC 5952
/// (lower-case hexadecimal, the first longest run of two or more zero pieces as "::"), an IPv4-mapped
/// address (::ffff:a.b.c.d) with its IPv4 part in dotted decimal as that RFC recommends. No brackets.
[[nodiscard]] std::string format_ip_address(const IpAddress& address);

/// Reads a bare address in the forms format_ip_address writes (and the other forms inet_pton takes:
/// dotted decimal with four parts; IPv6 with or without "::" and a dotted tail). None for anything else,
/// a host name in particular.
[[nodiscard]] std::optional<IpAddress> parse_ip_address(std::string_view text);

/// True for an address that a fetch must not reach unless its host is exempt: anything not public.
///
/// IPv4: 0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.0.0.0/24,
/// 192.168.0.0/16, 198.18.0.0/15, 224.0.0.0/4 and 255.255.255.255.
/// IPv6: :: and ::1, fe80::/10, ff00::/8, fc00::/7. An IPv6 address that carries an IPv4 address a
/// router or translator would deliver to is judged as that IPv4 address instead:
///   - IPv4-mapped ::ffff:a.b.c.d and IPv4-compatible ::a.b.c.d (the low 32 bits);
///   - NAT64, the well-known prefix 64:ff9b::/96 and the local-use prefix 64:ff9b:1::/48 (the low 32
///     bits, where DNS64 resolvers put the address);
///   - 6to4, 2002::/16 (bits 16 to 47, the relay's IPv4 address).
/// So ::2 is refused too: it reads as 0.0.0.2. Every other address is allowed, 240.0.0.0/4, the
/// documentation ranges and fec0::/10 among them.
[[nodiscard]] bool is_refused_address(const IpAddress& address);

/// True for an address of this machine's loopback interface: 127.0.0.0/8, ::1, and an IPv4-mapped
/// address of the first (::ffff:127.0.0.0/104), which the system delivers as that IPv4 address.
[[nodiscard]] bool is_loopback_address(const IpAddress& address);

}  // namespace tolvar::base::net
