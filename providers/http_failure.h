#pragma once
// The HTTP side of every provider call: the client settings, how a failed exchange becomes a
// ProviderErrorInfo, the caps on reply bodies read whole, and the joining of a base URL and a path.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/client.h"
#include "base/http/error.h"
#include "base/http/request.h"
#include "base/json/value.h"
#include "providers/chat_provider.h"
#include "records/provider_error.h"

namespace tolvar::providers {

/// The User-Agent of every provider request.
inline constexpr std::string_view kUserAgent = "TolvarAgent/0.1.0";

/// The most bytes read of an error reply (its message is cut to 500 bytes anyway); a longer body is
/// cut there.
inline constexpr std::size_t kMaxErrorBodyBytes = std::size_t{1} << 20;  // 1 MiB
/// The most bytes read of a model list; the biggest catalogues are a few MiB.
inline constexpr std::size_t kMaxModelListBodyBytes = std::size_t{64} << 20;  // 64 MiB
/// The most bytes read of a generation record or of the key information.
inline constexpr std::size_t kMaxSmallReplyBodyBytes = std::size_t{1} << 20;  // 1 MiB

/// The HTTP client of a provider: the user agent, the configuration's connect time-out, no overall
/// time-out, and `redirects` (by default, redirects to http or https are followed).
[[nodiscard]] base::http::Client new_http_client(
    const ProviderConfig& config, base::http::Redirects redirects = base::http::Redirects::Follow);

/// `base` without its trailing slashes, one "/", then `path` without its leading slashes. Nothing else
/// is checked or encoded.
[[nodiscard]] std::string join_url(std::string_view base, std::string_view path);

/// A POST to `url` with `headers`, then "Content-Type: application/json", and `body` written compactly
/// with its object keys in ascending order: the request of a model turn in every wire format.
[[nodiscard]] base::http::Request json_post_request(std::string url, std::vector<base::http::Header> headers,
                                                    const base::json::Value& body);

/// The error of an exchange that produced no usable reply: `cancelled` "cancelled" when the caller's
/// token stopped, `bad_request` when the request was refused before anything was sent (a scheme
/// other than http or https, a header value holding a line break), `timeout` for a time-out and
/// `network` for everything else; the message is the HTTP client's text cut to 500 bytes.
[[nodiscard]] records::ProviderErrorInfo provider_error_from_http(const base::http::HttpError& error);

/// The `decode` error of a reply body that crossed `cap`: "{what} larger than {cap} bytes", with the
/// reply's status.
[[nodiscard]] records::ProviderErrorInfo body_too_large_error(std::string_view what, std::size_t cap,
                                                              std::uint16_t status);

/// The body of a reply outside 2xx as text to classify: its first kMaxErrorBodyBytes bytes (the rest of
/// a longer body is left unread, since only the start of an error page says what went wrong), with
/// malformed UTF-8 replaced. `progress`, when given, runs after each piece that arrives. Fails like
/// ResponseStream::next_chunk.
[[nodiscard]] std::expected<std::string, base::http::HttpError> read_error_body(
    base::http::ResponseStream& reply, const std::function<void()>& progress = {});

/// The value of the first "retry-after" header when every byte of it is visible ASCII or a tab.
[[nodiscard]] std::optional<std::string_view> usable_retry_after(const base::http::ResponseHead& head);

}  // namespace tolvar::providers
