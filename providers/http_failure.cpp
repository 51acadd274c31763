/*
 * Holds the steps that provider calls share around an HTTP exchange: setting up the client,
 * building the POST request and describing what went wrong. An exchange that fails is mapped by
 * provider_error_from_http, while an error reply that did arrive has its text collected by
 * read_error_body. The functions keep no state between calls.
 */
#include "providers/http_failure.h"

#include <fmt/format.h>

#include "base/json/writer.h"
#include "base/text/utf8.h"
#include "providers/error_classification.h"

namespace tolvar::providers {

using records::ProviderErrorKind;

base::http::Client new_http_client(const ProviderConfig& config, base::http::Redirects redirects) {
  // An overall time-out would also cut off a long streamed answer that is still arriving.
  return base::http::Client({.user_agent = std::string(kUserAgent),
                             .connect_timeout = config.connect_timeout,
                             .total_timeout = std::nullopt,
                             .redirects = redirects});
}

std::string join_url(std::string_view base, std::string_view path) {
  // Only the views shrink, and the empty checks keep back and front off an empty view. "a//" and
  // "/b" give "a/b"; two empty parts give "/".
  while (!base.empty() && base.back() == '/')
    base.remove_suffix(1);
  while (!path.empty() && path.front() == '/')
    path.remove_prefix(1);
  std::string url;
  url.reserve(base.size() + 1 + path.size());
  url.append(base).push_back('/');
  url.append(path);
  return url;
}

base::http::Request json_post_request(std::string url, std::vector<base::http::Header> headers,
                                      const base::json::Value& body) {
  base::json::Writer writer(4096);
  writer.value(body);
  base::http::Request http;
  http.method = base::http::Method::Post;
  http.url = std::move(url);
  http.headers = std::move(headers);
  http.headers.push_back({"Content-Type", "application/json"});
  http.body = writer.take();
  return http;
}

records::ProviderErrorInfo provider_error_from_http(const base::http::HttpError& error) {
  using Kind = base::http::HttpError::Kind;
  switch (error.kind) {
    case Kind::Cancelled:
      return make_provider_error_str(ProviderErrorKind::Cancelled, "cancelled");
    case Kind::BadRequest:
      return make_provider_error_str(ProviderErrorKind::BadRequest, error.message);
    case Kind::Timeout:
      return make_provider_error_str(ProviderErrorKind::Timeout, error.message);
    default:
      return make_provider_error_str(ProviderErrorKind::Network, error.message);
  }
}

records::ProviderErrorInfo body_too_large_error(std::string_view what, std::size_t cap,
                                                std::uint16_t status) {
  auto error =
      make_provider_error(ProviderErrorKind::Decode, fmt::format("{} larger than {} bytes", what, cap));
  error.status = status;
  return error;
}

std::expected<std::string, base::http::HttpError> read_error_body(base::http::ResponseStream& reply,
                                                                  const std::function<void()>& progress) {
  std::string body;
  while (body.size() < kMaxErrorBodyBytes) {
    auto chunk = reply.next_chunk();
    // A failure midway discards the text read so far and returns only the error.
    if (!chunk) return std::unexpected(std::move(chunk).error());
    if (!*chunk) break;
    // Takes no more than the room left: with 1048000 bytes held, a chunk of 1000 gives only its
    // first 576. The loop condition keeps this subtraction above zero.
    body.append(**chunk, 0, kMaxErrorBodyBytes - body.size());
    if (progress) progress();
  }
  // Decoded once at the end, because a character may be split between two chunks; one torn by the
  // cap is replaced.
  return base::text::decode_utf8_lossy(body);
}

std::optional<std::string_view> usable_retry_after(const base::http::ResponseHead& head) {
  auto value = head.header("retry-after");
  if (!value) return std::nullopt;
  // One unfit byte rejects the whole value, while an empty value passes.
  for (unsigned char c : *value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  return value;
}

}  // namespace tolvar::providers
