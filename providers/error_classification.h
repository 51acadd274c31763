#pragma once
// Turning provider failures into ProviderErrorInfo: a non-2xx HTTP reply (status, "retry-after",
// body), an error object sent inside an otherwise successful stream, or a failure the caller names
// itself. Messages are cut to 500 bytes (plus "…") so a provider's HTML error page cannot bloat
// events, stored messages or logs.
//
//   auto error = classify_http_error(429, "2.5", R"({"error":{"message":"Rate limit exceeded"}})");
//   // kind RateLimited, message "Rate limit exceeded", status 429, retry_after_ms 2500

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "records/provider_error.h"

namespace tolvar::providers {

namespace json = tolvar::base::json;

/// The most bytes of the source text an error message keeps.
inline constexpr std::size_t kMaxErrorMessageBytes = 500;

/// `text` unchanged when it has at most `max_bytes` bytes; otherwise its longest prefix that ends on a
/// character boundary within `max_bytes`, followed by "…" (U+2026).
[[nodiscard]] std::string truncate_with_ellipsis(std::string_view text, std::size_t max_bytes);

/// An error of `kind` whose message is cut to kMaxErrorMessageBytes; status, delay and generation id
/// absent.
[[nodiscard]] records::ProviderErrorInfo make_provider_error(records::ProviderErrorKind kind,
                                                             std::string message);
/// The same, copying a borrowed text.
[[nodiscard]] records::ProviderErrorInfo make_provider_error_str(records::ProviderErrorKind kind,
                                                                 std::string_view message);

/// `error` with its generation id replaced by `generation_id` (also when that is nullopt).
[[nodiscard]] records::ProviderErrorInfo with_generation_id(records::ProviderErrorInfo error,
                                                            std::optional<std::string> generation_id);

/// What an error body says: its message, and the provider's error type, code and status texts
/// joined by single spaces.
struct ParsedErrorBody {
  std::string message{};
  std::string details{};

  bool operator==(const ParsedErrorBody&) const = default;
};

/// Reads an error body. A body that is not JSON (an empty one included) is all message. A non-empty
/// array is read through its first element, an object's "error" member through that member; the
/// message is its "message" string, else the whole body.
[[nodiscard]] ParsedErrorBody parse_error_body(std::string_view body);

/// True when `text` says the context window was exceeded ("context length", "prompt is too long", ...;
/// compared after Unicode lower-casing).
[[nodiscard]] bool is_context_overflow(std::string_view text);

/// Classifies a reply whose status is outside 200..299. `retry_after` is the "retry-after" header's
/// text when the reply had a usable one; a number of seconds becomes `retry_after_ms`, an HTTP date
/// or anything else leaves it absent. An empty message becomes "HTTP {status}". Never fails.
[[nodiscard]] records::ProviderErrorInfo classify_http_error(std::uint16_t status,
                                                             std::optional<std::string_view> retry_after,
                                                             std::string_view body);

/// Classifies the error object a provider sent inside a stream. A numeric "code" from 400 to 599 is
/// classified as that HTTP status (status left absent); otherwise its type, code and status texts
/// decide, defaulting to Server. Never fails. Callers that know the generation id attach it with
/// with_generation_id().
[[nodiscard]] records::ProviderErrorInfo classify_provider_error(const json::Value& error);

}  // namespace tolvar::providers
