#include "tools/web_fetch/fetch_target.h"

#include <algorithm>
#include <utility>

#include "base/text/case.h"

namespace tolvar::tools::web_fetch {

std::expected<FetchTarget, std::string> check_fetch_url(std::string_view text) {
  auto parsed = base::net::parse_url(text);
  if (!parsed) return std::unexpected("invalid URL: " + parsed.error());
  base::net::Url url = std::move(*parsed);
  if (url.scheme != "http" && url.scheme != "https")
    return std::unexpected(std::string("only http and https URLs are allowed"));
  if (!url.username.empty() || !url.password.empty())
    return std::unexpected(std::string("URLs with credentials are not allowed"));
  std::string host = url.hostname();
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  const std::uint16_t port = url.port.value_or(base::net::default_port(url.scheme).value_or(0));
  return FetchTarget{.url = std::move(url), .host = std::move(host), .port = port};
}

bool host_is_exempt(const ToolContext& context, std::string_view host) {
  return std::any_of(context.exempt_hosts.begin(), context.exempt_hosts.end(), [&](const std::string& entry) {
    return base::text::equals_ignore_ascii_case(entry, host);
  });
}

bool is_local_host_name(std::string_view host) {
  const std::string name = base::text::to_lower_ascii(host);
  return name == "localhost" || name.ends_with(".localhost") || name.ends_with(".local") ||
         name.ends_with(".internal");
}

}  // namespace tolvar::tools::web_fetch
