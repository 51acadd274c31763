#pragma once
// Absolute URLs read by the rules of the WHATWG URL Standard, the way browsers read them, and written
// back in its serialisation.
//
//   parse_url("HTTP://User@Example.COM:80/a/./b/../c?q#f")
//     -> scheme "http", username "User", host example.com, port none (80 is http's default),
//        path {"a", "c"}, query "q", fragment "f"; href() "http://User@example.com/a/c?q#f"
//   parse_url("http://0x7f.1/")  ->  host 127.0.0.1 (a host that ends in a number is an IPv4 address)
//   parse_url("http:\\\\a\\b")   ->  "http://a/b" (a backslash is a slash in http, https, ws, wss, ftp)
//
// Only absolute URLs are read: there is no base URL, so a text without a scheme fails. Everything else
// follows the standard's basic URL parser: leading and trailing C0 controls and spaces, and every tab
// and line break, are dropped; special schemes (http, https, ws, wss, ftp, file) get a host that is
// percent-decoded, mapped to ASCII by UTS #46 (through ICU: non-transitional, joiner and bidi checks on,
// hyphen and length checks off) and read as an IPv4 address when its last label is a number; "." and
// ".." segments are applied; the port is dropped when it is the scheme's default; the path, query,
// fragment and user information are percent-encoded by the standard's sets. The path set leaves "^"
// alone, as Node's URL does.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/net/ip_address.h"

namespace tolvar::base::net {

struct UrlHost {
  enum class Kind {
    /// A domain of a special URL, in ASCII lower case.
    Domain,
    Ipv4,
    Ipv6,
    /// The host of a non-special URL, percent-encoded as written.
    Opaque,
    /// "" (file URLs, non-special URLs with "//" and no host).
    Empty,
  };
  Kind kind = Kind::Empty;
  /// The domain or opaque host; empty for the other kinds.
  std::string name{};
  /// The address of an Ipv4 or Ipv6 host.
  std::optional<IpAddress> address{};

  bool operator==(const UrlHost&) const = default;
};

struct Url {
  /// In lower case, without the ":".
  std::string scheme{};
  /// Percent-encoded.
  std::string username{};
  /// Percent-encoded.
  std::string password{};
  std::optional<UrlHost> host{};
  /// None when absent or equal to the scheme's default.
  std::optional<std::uint16_t> port{};
  /// The segments of a hierarchical path, or the one text of an opaque path ("mailto:a@b" has "a@b").
  std::variant<std::vector<std::string>, std::string> path{};
  std::optional<std::string> query{};
  std::optional<std::string> fragment{};

  bool operator==(const Url&) const = default;

  /// http, https, ws, wss, ftp or file.
  [[nodiscard]] bool is_special() const;
  /// The serialisation: what a browser shows as the URL (Node's `href`).
  [[nodiscard]] std::string href() const;
  /// The host's serialisation, an IPv6 address in brackets; "" without a host (Node's `hostname`).
  [[nodiscard]] std::string hostname() const;
};

/// The port a special scheme uses when the URL names none; none for other schemes and "file".
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

/// Reads `input` as an absolute URL. Fails with a short text saying why ("relative URL without a base",
/// "empty host", "invalid port number", "invalid IPv4 address", "invalid IPv6 address", "invalid
/// international domain name", "invalid domain character"). Linear in the input's length.
[[nodiscard]] std::expected<Url, std::string> parse_url(std::string_view input);

/// Whether `host` is this machine by its very form, without asking a resolver: "localhost" and every
/// name under it (RFC 6761 keeps them on the loopback interface), or a loopback address
/// (is_loopback_address).
[[nodiscard]] bool is_this_machine(const UrlHost& host);

}  // namespace tolvar::base::net
