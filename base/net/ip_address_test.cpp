/*
 * Pins down the address functions with tables of literal addresses, each row pairing an input with
 * the verdict or text it must give. A row is first read by parse_ip_address, and the result goes
 * to the range checks or to the formatter, so those tables also depend on the parser accepting
 * every form they use. The refusal tests share one helper, while the loopback and formatting tests
 * have local case types. The last test covers the parser alone, with input that must yield no
 * address.
 */
#include "base/net/ip_address.h"

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using tolvar::base::net::format_ip_address;
using tolvar::base::net::IpAddress;
using tolvar::base::net::is_loopback_address;
using tolvar::base::net::is_refused_address;
using tolvar::base::net::parse_ip_address;

struct AddressCase {
  const char* address;
  bool refused;
};

// Runs each row through the parser and then the refusal check. The ASSERT returns from this helper
// alone, so a row that does not parse skips the rest of its list, while a wrong verdict is
// reported and the loop goes on. The trace adds the address to a failure message, which would
// otherwise point at the same line for every row.
void expect_verdicts(std::initializer_list<AddressCase> cases) {
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.address);
    const std::optional<IpAddress> address = parse_ip_address(c.address);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(is_refused_address(*address), c.refused);
  }
}

// Both sides of every edge of every refused IPv4 range.
TEST(IsRefusedAddress, Ipv4RangesAtTheirEdges) {
  expect_verdicts({
      {"0.0.0.0", true},          {"0.255.255.255", true},    {"1.0.0.0", false},
      {"9.255.255.255", false},   {"10.0.0.0", true},         {"10.255.255.255", true},
      {"11.0.0.0", false},        {"100.63.255.255", false},  {"100.64.0.0", true},
      {"100.127.255.255", true},  {"100.128.0.0", false},     {"126.255.255.255", false},
      {"127.0.0.0", true},        {"127.0.0.1", true},        {"127.255.255.255", true},
      {"128.0.0.0", false},       {"169.253.255.255", false}, {"169.254.0.0", true},
      {"169.254.169.254", true},  {"169.254.255.255", true},  {"169.255.0.0", false},
      {"172.15.255.255", false},  {"172.16.0.0", true},       {"172.31.255.255", true},
      {"172.32.0.0", false},      {"191.255.255.255", false}, {"192.0.0.0", true},
      {"192.0.0.255", true},      {"192.0.1.0", false},       {"192.0.2.1", false},
      {"192.167.255.255", false}, {"192.168.0.0", true},      {"192.168.255.255", true},
      {"192.169.0.0", false},     {"198.17.255.255", false},  {"198.18.0.0", true},
      {"198.19.255.255", true},   {"198.20.0.0", false},      {"203.0.113.7", false},
      {"223.255.255.255", false}, {"224.0.0.0", true},        {"239.255.255.255", true},
      {"240.0.0.0", false},       {"240.0.0.1", false},       {"255.255.255.254", false},
      {"255.255.255.255", true},  {"8.8.8.8", false},
  });
}

TEST(IsRefusedAddress, Ipv6RangesAtTheirEdges) {
  // The prefixes end inside a 16-bit piece, so the edges are not round numbers: fc00::/7 runs from
  // fc00 to fdff, and fe80::/10 fixes ten bits and so runs from fe80 to febf, with fec0 the first
  // piece past it.
  expect_verdicts({
      {"::", true},
      {"::1", true},
      {"fbff:ffff::1", false},
      {"fc00::", true},
      {"fc00::1", true},
      {"fdff::1", true},
      {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fe00::1", false},
      {"fe7f::1", false},
      {"fe80::", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"febf:ffff::1", true},
      {"fec0::1", false},
      {"feff::1", false},
      {"ff00::", true},
      {"ff00::1", true},
      {"ff02::1", true},
      {"ffff::1", true},
      {"2001:db8::1", false},
      {"2606:4700::1111", false},
  });
}

// An address that carries an IPv4 address is judged by it: a router or translator delivers such traffic
// to that IPv4 address.
TEST(IsRefusedAddress, EmbeddedIpv4AddressesAreJudgedAsThemselves) {
  expect_verdicts({
      // IPv4-mapped
      {"::ffff:10.0.0.1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:169.254.169.254", true},
      {"::ffff:8.8.8.8", false},
      // IPv4-compatible: ::2 reads as 0.0.0.2, in 0.0.0.0/8
      {"::10.0.0.1", true},
      {"::127.0.0.1", true},
      {"::2", true},
      {"::8.8.8.8", false},
      // NAT64, well-known prefix
      {"64:ff9b::7f00:1", true},
      {"64:ff9b::192.168.1.1", true},
      {"64:ff9b::808:808", false},
      // NAT64, local-use prefix
      {"64:ff9b:1::a00:1", true},
      {"64:ff9b:1:ffff:ffff:ffff:7f00:1", true},
      {"64:ff9b:1::808:808", false},
      // 6to4
      {"2002:7f00:1::", true},
      {"2002:a9fe:a9fe::1", true},
      {"2002:c0a8:101:1::1", true},
      {"2002:808:808::1", false},
      // Near misses: not one of the forms, so judged as IPv6 addresses (and public).
      {"64:ff9b:2::7f00:1", false},
      {"64:ff9a::7f00:1", false},
      {"2003:7f00:1::", false},
      {"::1:0:7f00:1", false},
      {"0:0:0:0:1:ffff:7f00:1", false},
  });
}

// The loopback interface's addresses, at the edges of their ranges; an IPv4-mapped one is delivered as
// its IPv4 address, other embeddings are not this machine.
TEST(IsLoopbackAddress, LoopbackRangesAtTheirEdges) {
  struct Case {
    const char* address;
    bool loopback;
  };
  const Case cases[] = {
      {"126.255.255.255", false},
      {"127.0.0.0", true},
      {"127.0.0.1", true},
      {"127.255.255.255", true},
      {"128.0.0.0", false},
      {"0.0.0.0", false},
      {"10.0.0.1", false},
      {"::1", true},
      {"::", false},
      {"::2", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:7f12:3456", true},
      {"::ffff:126.0.0.1", false},
      {"::127.0.0.1", false},
      {"64:ff9b::127.0.0.1", false},
      {"1::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const std::optional<IpAddress> address = parse_ip_address(c.address);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(is_loopback_address(*address), c.loopback);
  }
}

TEST(FormatIpAddress, WritesTheCompressedForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"::", "::"},
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of two longest runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero piece stays
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"fe80::", "fe80::"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"::ffff:a00:1", "::ffff:10.0.0.1"},
      {"::10.0.0.1", "::a00:1"},
      {"64:ff9b::7f00:1", "64:ff9b::7f00:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::optional<IpAddress> address = parse_ip_address(c.in);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(format_ip_address(*address), c.out);
  }
}

TEST(ParseIpAddress, RefusesWhatIsNotABareAddress) {
  // Each text breaks one rule: too few or too many parts, a part above 255, brackets, a zone
  // suffix, a leading zero, a ninth piece, or a host name.
  for (const char* text : {"", "localhost", "1.2.3", "1.2.3.4.5", "256.0.0.1", "[::1]", "::1%eth0",
                           "01.2.3.4", "1:2:3:4:5:6:7:8:9", "example.com"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_ip_address(text), std::nullopt);
  }
  // The explicit length of 9 keeps the NUL and the x in the view. A parser that handed the bytes
  // on as a C string would stop at the NUL and accept 1.2.3.4.
  EXPECT_EQ(parse_ip_address(std::string_view("1.2.3.4\0x", 9)), std::nullopt);
}

}  // namespace
