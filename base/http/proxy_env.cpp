/*
 * Chooses the proxy setting for one request. The check for this machine comes before any variable
 * is read, so HTTP_PROXY cannot override it.
 */
#include "base/http/proxy_env.h"

#include <cstdlib>

#include "base/net/ip_address.h"
#include "base/net/url.h"

namespace tolvar::base::http::detail {

namespace {

// libcurl's test of a proxy variable: set and not empty.
const char* nonempty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

bool reaches_this_machine(const std::optional<net::Url>& url,
                          std::optional<std::string_view> pinned_address) {
  if (url && url->host && net::is_this_machine(*url->host)) return true;
  if (!pinned_address) return false;
  const std::optional<net::IpAddress> address = net::parse_ip_address(*pinned_address);
  return address && net::is_loopback_address(*address);
}

}  // namespace

std::optional<std::string> proxy_override(std::string_view url_text,
                                          std::optional<std::string_view> pinned_address) {
  auto parsed = net::parse_url(url_text);
  const std::optional<net::Url> url = parsed ? std::optional<net::Url>(std::move(*parsed)) : std::nullopt;
  if (reaches_this_machine(url, pinned_address)) return std::string();
  // An https URL leaves here, so HTTP_PROXY affects plain http alone, and a non-empty http_proxy
  // wins over it.
  if (!url || url->scheme != "http" || nonempty_env("http_proxy") != nullptr) return std::nullopt;
  const char* upper = nonempty_env("HTTP_PROXY");
  if (upper == nullptr) return std::nullopt;
  // Copied because a later change to the environment may invalidate getenv's pointer.
  return std::string(upper);
}

}  // namespace tolvar::base::http::detail
