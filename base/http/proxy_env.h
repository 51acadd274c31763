#pragma once
// The one proxy variable that libcurl's reading of the environment leaves out.
//
// libcurl takes http_proxy, https_proxy, all_proxy and no_proxy in lower case, and all of them but
// http_proxy in upper case too. HTTP_PROXY it ignores on purpose: in the environment of a CGI program a
// request's "Proxy:" header turns up under that name. This program is no CGI program, and a user whose
// proxy is set only in upper case expects it to count for plain http as it does for https.
//
// Internal to base/http: the transfer sets the value as its proxy, so it ranks where http_proxy would,
// above all_proxy; no_proxy and NO_PROXY still apply, libcurl reads them whatever the proxy's source.
// A redirect that libcurl follows from http to https keeps this proxy.

#include <optional>
#include <string>
#include <string_view>

namespace tolvar::base::http::detail {

/// The proxy of a request to a URL of `scheme` (lower case) that libcurl's own reading would miss: the
/// value of HTTP_PROXY for "http" when http_proxy is not set (an empty value too, which means no proxy,
/// as an empty http_proxy does). None in every other case: libcurl's reading then stands.
[[nodiscard]] std::optional<std::string> upper_case_http_proxy(std::string_view scheme);

}  // namespace tolvar::base::http::detail
