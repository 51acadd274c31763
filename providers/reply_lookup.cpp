/*
 * Runs one GET and turns its reply into JSON or a provider error. fetch_json passes the request to
 * fetch_lookup, which opens the exchange, chooses by status how the body is read and returns it as
 * text. fetch_json then judges the status and parses the body only for a 2xx. Failures of the
 * exchange itself are mapped in fetch_lookup, error statuses in fetch_json.
 */
#include "providers/reply_lookup.h"

#include <cstdint>
#include <utility>

#include "base/json/json.h"
#include "base/runtime/clock.h"
#include "base/text/utf8.h"
#include "providers/error_classification.h"

namespace tolvar::providers {

using records::ProviderErrorInfo;
using records::ProviderErrorKind;

namespace {

// The reply of the GET, read whole: a 2xx body up to its cap, an error body up to kMaxErrorBodyBytes.
std::expected<base::http::Response, ProviderErrorInfo> fetch_lookup(const base::http::Client& client,
                                                                    LookupRequest request,
                                                                    const StreamTiming& timing,
                                                                    std::stop_token token) {
  base::http::Request http;
  http.method = base::http::Method::Get;
  http.url = std::move(request.url);
  http.headers = std::move(request.headers);
  const base::http::IdleLimit idle{.limit = timing.lookup_idle_limit, .clock = timing.clock};
  auto opened = client.open(std::move(http), std::move(token), idle);
  if (!opened) return std::unexpected(provider_error_from_http(opened.error()));
  base::http::Response response{.head = opened->head(), .body = {}};
  const bool success = response.head.status >= 200 && response.head.status <= 299;
  // An error reply is classified by its status and the start of its body, however long the body is.
  auto body = success ? opened->read_to_end(request.max_body_bytes) : read_error_body(*opened);
  if (!body) {
    if (body.error().kind == base::http::HttpError::Kind::TooLarge)
      return std::unexpected(body_too_large_error(request.what, request.max_body_bytes,
                                                  static_cast<std::uint16_t>(response.head.status)));
    return std::unexpected(provider_error_from_http(body.error()));
  }
  // Decoded before parsing or classifying, so both work on valid UTF-8 even when the service sent
  // broken bytes.
  response.body = base::text::decode_utf8_lossy(*body);
  return response;
}

std::expected<json::Value, ProviderErrorInfo> parse_reply_body(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(make_provider_error(ProviderErrorKind::Decode, parsed.error().text()));
  return std::move(*parsed);
}

}  // namespace

std::expected<json::Value, ProviderErrorInfo> fetch_json(const base::http::Client& client,
                                                         LookupRequest request, const StreamTiming& timing,
                                                         std::stop_token token) {
  // Read before the request is moved into fetch_lookup.
  const NotFound not_found = request.not_found;
  auto reply = fetch_lookup(client, std::move(request), timing, std::move(token));
  if (!reply) return std::unexpected(std::move(reply).error());
  const int status = reply->head.status;
  // Has to precede the range check, which would classify the 404 as an error. The body's text is
  // ignored, but it was still read: a 404 whose body failed to arrive has already returned an
  // error above.
  if (status == 404 && not_found == NotFound::Null) return json::Value();
  if (status < 200 || status > 299)
    return std::unexpected(
        classify_http_error(static_cast<std::uint16_t>(status), std::nullopt, reply->body));
  return parse_reply_body(reply->body);
}

}  // namespace tolvar::providers
