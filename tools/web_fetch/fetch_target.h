#pragma once
// What stands between a URL a model wrote and the network: the URL rules that make a FetchTarget of it,
// the local host names, and the run's exemptions from both guards. All pure; the address test is in
// base/net/ip_address.h and the lookup in host_resolver.h.
//
//   check_fetch_url("HTTP://Example.com")   ->  {url "http://example.com/", host "example.com", port 80}
//   check_fetch_url("http://[::1]:8080/x")  ->  {host "::1", port 8080}
//   check_fetch_url("ftp://example.com/")   ->  "only http and https URLs are allowed"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/net/url.h"
#include "tools/tool_context.h"

namespace tolvar::tools::web_fetch {

struct FetchTarget {
  /// The URL as parsed and normalised; its href() is what is requested and shown.
  base::net::Url url{};
  /// The host's text, an IPv6 address without its brackets ("::1").
  std::string host{};
  /// The explicit port, else 80 for http and 443 for https.
  std::uint16_t port = 0;

  bool operator==(const FetchTarget&) const = default;
};

/// Reads `text` as an absolute URL and accepts it as a fetch target. Fails with the text the model gets:
/// "invalid URL: {}" (the parser's reason), "only http and https URLs are allowed", or "URLs with
/// credentials are not allowed" (a user name or a password, even with the other one empty).
[[nodiscard]] std::expected<FetchTarget, std::string> check_fetch_url(std::string_view text);

/// True when `host` equals an entry of the run's `exempt_hosts` (ASCII letters compared without case,
/// every other byte exactly; whole names only, no wildcards or sub-domains).
[[nodiscard]] bool host_is_exempt(const ToolContext& context, std::string_view host);

/// True for "localhost" and names ending in ".localhost", ".local" or ".internal", in any ASCII case.
/// A trailing dot ("localhost.") defeats the test: such a name goes through the address test instead.
[[nodiscard]] bool is_local_host_name(std::string_view host);

}  // namespace tolvar::tools::web_fetch
