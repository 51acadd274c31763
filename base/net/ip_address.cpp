/*
 * Parses and formats IP addresses and decides which ones are refused or loopback. IPv4 addresses
 * are handled as one 32-bit number with the first octet on top, IPv6 addresses as eight 16-bit
 * pieces. An IPv6 address that carries an IPv4 one is judged by the IPv4 table, so a refused
 * target stays refused when written in one of those forms.
 */
#include "base/net/ip_address.h"

#include <arpa/inet.h>

#include <initializer_list>
#include <string>

#include <fmt/format.h>

namespace tolvar::base::net {
namespace {

struct Range {
  std::uint32_t base;
  int prefix;
};

// Each octet is widened before its shift, since a promoted int cannot hold 255 << 24.
constexpr std::uint32_t ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

// Each base must have only zero bits below its prefix, because in_range() compares it unmasked.
constexpr Range kRefusedIpv4[] = {
    {ipv4(0, 0, 0, 0), 8},           // this network; 0.0.0.0 is the unspecified address
    {ipv4(10, 0, 0, 0), 8},          // private
    {ipv4(100, 64, 0, 0), 10},       // shared address space (carrier-grade NAT)
    {ipv4(127, 0, 0, 0), 8},         // loopback
    {ipv4(169, 254, 0, 0), 16},      // link-local, cloud metadata services among them
    {ipv4(172, 16, 0, 0), 12},       // private
    {ipv4(192, 0, 0, 0), 24},        // protocol assignments
    {ipv4(192, 168, 0, 0), 16},      // private
    {ipv4(198, 18, 0, 0), 15},       // benchmarking
    {ipv4(224, 0, 0, 0), 4},         // multicast
    {ipv4(255, 255, 255, 255), 32},  // broadcast
};

bool in_range(std::uint32_t address, Range range) {
  const std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
  return (address & mask) == range.base;
}

bool is_refused_ipv4(std::uint32_t address) {
  for (const Range& range : kRefusedIpv4) {
    if (in_range(address, range)) return true;
  }
  return false;
}

std::uint32_t low_32_bits(const Ipv6Address& address) {
  return std::uint32_t{address.pieces[6]} << 16 | address.pieces[7];
}

// Compares only as many pieces as the list holds, which must be at most eight.
bool leading_pieces_are(const Ipv6Address& address, std::initializer_list<std::uint16_t> pieces) {
  std::size_t i = 0;
  for (std::uint16_t piece : pieces) {
    if (address.pieces[i++] != piece) return false;
  }
  return true;
}

// The IPv4 address that traffic to `address` ends up at, for the forms that carry one.
std::optional<std::uint32_t> embedded_ipv4(const Ipv6Address& address) {
  if (leading_pieces_are(address, {0, 0, 0, 0, 0, 0xffff})) return low_32_bits(address);  // mapped
  if (leading_pieces_are(address, {0, 0, 0, 0, 0, 0})) return low_32_bits(address);       // compatible
  // A translation prefix with the IPv4 address in the last two pieces: 64:ff9b::a00:1 gives
  // 10.0.0.1.
  if (leading_pieces_are(address, {0x64, 0xff9b, 0, 0, 0, 0})) return low_32_bits(address);
  if (leading_pieces_are(address, {0x64, 0xff9b, 1})) return low_32_bits(address);
  // 6to4 keeps the IPv4 address right after the prefix: 2002:7f00:1:: gives 127.0.0.1.
  if (address.pieces[0] == 0x2002) return std::uint32_t{address.pieces[1]} << 16 | address.pieces[2];
  return std::nullopt;
}

bool is_refused_ipv6(const Ipv6Address& address) {
  // The embedded address decides alone; the prefix tests below see only addresses without one.
  if (std::optional<std::uint32_t> ipv4 = embedded_ipv4(address)) return is_refused_ipv4(*ipv4);
  const std::uint16_t first = address.pieces[0];
  return (first & 0xffc0) == 0xfe80      // link-local fe80::/10
         || (first & 0xff00) == 0xff00   // multicast ff00::/8
         || (first & 0xfe00) == 0xfc00;  // unique local fc00::/7
}

std::string format_ipv4(std::uint32_t value) {
  return fmt::format("{}.{}.{}.{}", value >> 24, (value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff);
}

std::string format_ipv6(const Ipv6Address& address) {
  // The first longest run of zero pieces, if it has two or more.
  int best_start = -1;
  // Starting at 1 keeps a single zero piece from being shortened, and the strict comparison below
  // keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
  int best_length = 1;
  for (int i = 0; i < 8;) {
    if (address.pieces[i] != 0) {
      ++i;
      continue;
    }
    int end = i;
    while (end < 8 && address.pieces[end] == 0)
      ++end;
    if (end - i > best_length) {
      best_start = i;
      best_length = end - i;
    }
    i = end;
  }
  const bool mapped = leading_pieces_are(address, {0, 0, 0, 0, 0, 0xffff});
  const int hex_pieces = mapped ? 6 : 8;
  std::string out;
  for (int i = 0; i < hex_pieces; ++i) {
    if (i == best_start) {
      out += "::";
      // One less than the run, as the loop's own increment steps over the last zero piece.
      i += best_length - 1;
      continue;
    }
    // The "::" already separates the next piece, so no further colon follows it.
    if (!out.empty() && !out.ends_with(':')) out += ':';
    out += fmt::format("{:x}", address.pieces[i]);
  }
  if (mapped) out += ":" + format_ipv4(low_32_bits(address));
  return out;
}

}  // namespace

std::string format_ip_address(const IpAddress& address) {
  if (const auto* v4 = std::get_if<Ipv4Address>(&address)) return format_ipv4(v4->value);
  return format_ipv6(std::get<Ipv6Address>(address));
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  // inet_pton wants a terminated string, and a NUL inside would end it early.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  const std::string terminated(text);
  unsigned char bytes[16];
  if (::inet_pton(AF_INET, terminated.c_str(), bytes) == 1)
    return Ipv4Address{ipv4(bytes[0], bytes[1], bytes[2], bytes[3])};
  if (::inet_pton(AF_INET6, terminated.c_str(), bytes) == 1) {
    Ipv6Address address;
    // inet_pton writes network byte order, so the first byte of each pair is the high one.
    for (int i = 0; i < 8; ++i)
      address.pieces[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    return address;
  }
  return std::nullopt;
}

bool is_refused_address(const IpAddress& address) {
  if (const auto* v4 = std::get_if<Ipv4Address>(&address)) return is_refused_ipv4(v4->value);
  return is_refused_ipv6(std::get<Ipv6Address>(address));
}

bool is_loopback_address(const IpAddress& address) {
  if (const auto* v4 = std::get_if<Ipv4Address>(&address)) return v4->value >> 24 == 127;
  const auto& v6 = std::get<Ipv6Address>(address);
  if (leading_pieces_are(v6, {0, 0, 0, 0, 0, 0, 0})) return v6.pieces[7] == 1;
  return leading_pieces_are(v6, {0, 0, 0, 0, 0, 0xffff}) && low_32_bits(v6) >> 24 == 127;
}

}  // namespace tolvar::base::net
