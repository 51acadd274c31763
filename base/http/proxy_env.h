#pragma once
// What this program adds to libcurl's reading of the proxy variables of the environment.
//
// libcurl takes http_proxy, https_proxy, all_proxy and no_proxy in lower case, and all of them but
// http_proxy in upper case too; a variable that is set but empty counts as unset. HTTP_PROXY it ignores
// on purpose: in the environment of a CGI program a request's "Proxy:" header turns up under that name.
// This program is no CGI program, and a user whose proxy is set only in upper case expects it to count
// for plain http as it does for https. An empty HTTP_PROXY counts as unset too, so that all_proxy (or
// ALL_PROXY) then stands, as it does beside an empty http_proxy.
//
// A request to this machine never goes through a proxy, whatever the variables say: a proxy elsewhere
// would reach its own machine under that name, and the request (a local model server's, with the
// provider key in its headers) has no business on the network.
//
// Internal to base/http: the transfer sets the result as its proxy, so it ranks above every variable;
// no_proxy and NO_PROXY still apply to a proxy from HTTP_PROXY, libcurl reads them whatever the proxy's
// source. A redirect that libcurl follows keeps the choice made for the first URL.

#include <optional>
#include <string>
#include <string_view>

namespace tolvar::base::http::detail {

/// The proxy setting a request to `url` needs beyond libcurl's own reading of the environment: "" (no
/// proxy at all) when the URL's host is this machine by its form (localhost and the names under it, a
/// loopback address) or when `pinned_address`, the address the connection is pinned to, is a loopback
/// address; for an http URL without http_proxy, the value of HTTP_PROXY when it is set and not empty.
/// None in every other case: libcurl's reading then stands.
[[nodiscard]] std::optional<std::string> proxy_override(std::string_view url,
                                                        std::optional<std::string_view> pinned_address);

}  // namespace tolvar::base::http::detail
