#pragma once
// The lookups of a provider client: a GET whose JSON reply is read whole (a model list, a generation
// record, the key information) under the client's lookup idle limit. Every client shares the one
// fetch_json, so a failed exchange, an error reply, an oversized body and a body that is no JSON fail the
// same way everywhere.
//
//   auto root = fetch_json(m_client, {.url = join_url(base, "models"), .headers = headers},
//                          m_timing, token);   // JSON of a 2xx reply, or the classified error

#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/client.h"
#include "base/http/request.h"
#include "base/json/value.h"
#include "providers/http_failure.h"
#include "providers/stream_task.h"
#include "records/provider_error.h"

namespace tolvar::providers {

namespace json = tolvar::base::json;

/// What a 404 reply to a lookup means.
enum class NotFound {
  /// A failure, classified like every other error reply.
  Error,
  /// No record (yet): the lookup gives a JSON null.
  Null,
};

/// One GET of a lookup.
struct LookupRequest {
  std::string url{};
  std::vector<base::http::Header> headers{};
  /// The most bytes read of a 2xx body.
  std::size_t max_body_bytes = kMaxModelListBodyBytes;
  /// Names the body in the error of one past the cap ("model list body").
  std::string_view what = "model list body";
  NotFound not_found = NotFound::Error;
};

/// Sends the GET, reads its reply whole and gives its body as JSON. Fails like provider_error_from_http
/// (cancelled, bad_request, timeout, network), with `timeout` too when the lookup idle limit of `timing`
/// passes without a byte, and with body_too_large_error when a 2xx body crosses its cap. A reply outside
/// 2xx is classified by its status and the first kMaxErrorBodyBytes of its body (no retry-after), except
/// a 404 that `not_found` calls a null. A body that does not parse is a `decode` error whose message is
/// the reader's, followed by " at line {} column {}" when the position is known.
[[nodiscard]] std::expected<json::Value, records::ProviderErrorInfo> fetch_json(
    const base::http::Client& client, LookupRequest request, const StreamTiming& timing,
    std::stop_token token);

}  // namespace tolvar::providers
