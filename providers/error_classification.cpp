/*
 * Maps provider failures to a ProviderErrorInfo by combining an HTTP status or error code with
 * phrases found in the error's text. A body is first reduced to a message and a details string;
 * the kind is then chosen from these, and the message is cut last, so matching sees the full text.
 * Stream errors are wrapped to look like an HTTP body and share that path: a code that names an
 * error status goes through the status rules, while others are judged by their details. Phrase
 * tables are lower-case, so text must be lowered before it is matched. No state is kept between
 * calls.
 */
#include "providers/error_classification.h"

#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/text/case.h"
#include "base/text/char_boundary.h"
#include "base/text/white_space.h"

namespace tolvar::providers {
namespace {

using records::Capability;
using records::ProviderErrorInfo;
using records::ProviderErrorKind;

bool contains(std::string_view text, std::string_view phrase) {
  return text.find(phrase) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (std::string_view phrase : phrases)
    if (contains(text, phrase)) return true;
  return false;
}

// A member of an error object as it enters `details`: a string as its text, anything else as its
// compact JSON (a numeric code 429 gives 429, null gives null).
std::string detail_text(const json::Value& value) {
  if (value.is_string()) return value.get<std::string>();
  return json::to_json(value);
}

// The decimal exponent of the leading digit of a number text that std::from_chars found out of range:
// positive for an overflow, negative for an underflow. "12.5e3" gives 4, "0.001e-400" gives -403.
long long decimal_magnitude(std::string_view number) {
  std::size_t exp_at = number.find_first_of("eE");
  std::string_view mantissa = number.substr(0, exp_at);
  long long exponent = 0;
  if (exp_at != std::string_view::npos) {
    std::string_view exp_text = number.substr(exp_at + 1);
    // std::from_chars takes no plus sign here either. In "0.1e+400" the plus must go for the
    // result to be -1 + 400 = 399; otherwise the exponent would stay 0 and the overflow would look
    // like an underflow.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    auto [end, ec] = std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    if (ec == std::errc::result_out_of_range)
      exponent = exp_text.front() == '-' ? std::numeric_limits<int>::min() : std::numeric_limits<int>::max();
  }
  std::size_t point = mantissa.find('.');
  if (point == std::string_view::npos) point = mantissa.size();
  std::size_t first_digit = mantissa.find_first_of("123456789");
  if (first_digit == std::string_view::npos) return std::numeric_limits<int>::min();  // all zeros
  // Counts from the decimal point: in "12.5" the leading 1 is at position 1, in "0.001" the 1 is
  // at -3.
  long long position = first_digit < point ? static_cast<long long>(point - first_digit) - 1
                                           : -static_cast<long long>(first_digit - point);
  return position + exponent;
}

// "retry-after" as seconds: a decimal floating-point number, zero or positive and finite, in
// milliseconds with the fraction dropped and saturating at the u64 maximum. An HTTP date, a negative
// or non-finite number and anything that does not parse give nullopt.
std::optional<std::uint64_t> retry_after_millis(std::string_view header) {
  std::string_view text = base::text::trim_white_space(header);
  // A leading plus sign is part of the accepted syntax; std::from_chars does not take one.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double seconds = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::general);
  // The whole text must be used up, which refuses "2.5 s" and HTTP dates. This comes before the
  // range check so that trailing text after a huge number is refused too.
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // A value too small for a double reads as zero (of either sign, so accepted); one too large is
    // infinite and so refused.
    if (decimal_magnitude(text) >= 0) return std::nullopt;
    return 0;
  }
  // std::from_chars also reads "inf" and "nan", hence the finite check. Negative zero is not below
  // zero, so it passes and gives 0.
  if (ec != std::errc() || !std::isfinite(seconds) || seconds < 0) return std::nullopt;
  double millis = seconds * 1000.0;
  constexpr double kU64Limit = 18446744073709551616.0;  // 2^64
  // Must precede the cast, since converting a double of 2^64 or more to a 64-bit integer is
  // undefined. A product that overflowed to infinity is caught here as well. "2.5" gives 2500 and
  // "0.0015" gives 1.
  if (millis >= kU64Limit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(millis);
}

bool mentions_missing_tools(std::string_view lower) {
  // The split test for "tool use" and "support" also catches wordings such as "tool use is not
  // supported", where the words are not adjacent.
  return contains(lower, "support tool") || (contains(lower, "tool use") && contains(lower, "support")) ||
         contains(lower, "tools are not supported") || contains(lower, "does not support tools") ||
         contains(lower, "function calling is not");
}

bool mentions_missing_images(std::string_view lower) {
  return contains_any(lower, {"image input", "support image", "does not support images", "vision is not",
                              "image_url is only supported"});
}

// `lower` is the lower-cased details and message together, so a provider's code can decide as well
// as its prose: status 400 with code "context_length_exceeded" gives ContextTooLong even if the
// message says nothing of it.
ProviderErrorKind kind_for_status(std::uint16_t status, std::string_view lower) {
  switch (status) {
    case 401:
      return ProviderErrorKind::Auth;
    case 402:
      return ProviderErrorKind::InsufficientCredits;
    case 403:
      return contains_any(lower, {"moderation", "flagged"}) ? ProviderErrorKind::Moderation
                                                            : ProviderErrorKind::Auth;
    case 408:
      return ProviderErrorKind::Timeout;
    case 413:
      return ProviderErrorKind::ContextTooLong;
    case 429:
      return contains_any(lower, {"spend_limit", "spend limit"}) ? ProviderErrorKind::SpendLimit
                                                                 : ProviderErrorKind::RateLimited;
    case 503:
      return contains(lower, "overloaded") ? ProviderErrorKind::Overloaded : ProviderErrorKind::Server;
    case 529:
      return ProviderErrorKind::Overloaded;
    case 400:
    case 404:
    case 422:
      // Context first: a reply that names both a context and a tool problem is a context problem.
      if (is_context_overflow(lower)) return ProviderErrorKind::ContextTooLong;
      // Reached only when no context phrase matched; the tests run from here in order, so a reply
      // naming both tools and images is reported as missing tools.
      if (mentions_missing_tools(lower)) return ProviderErrorKind::unsupported(Capability::Tools);
      if (mentions_missing_images(lower)) return ProviderErrorKind::unsupported(Capability::Vision);
      if (contains(lower, "overloaded")) return ProviderErrorKind::Overloaded;
      return ProviderErrorKind::BadRequest;
    default:
      if (status >= 500 && status <= 599) return ProviderErrorKind::Server;
      return ProviderErrorKind::BadRequest;
  }
}

// The first matching group wins, so the order matters. Only the details choose the group; the
// message is consulted just to tell a context overflow from other invalid requests. Details
// "invalid_request_error" with message "Prompt is too long" give ContextTooLong, and details that
// match nothing give Server.
ProviderErrorKind kind_for_details(std::string_view lower_details, std::string_view message) {
  if (contains(lower_details, "overloaded")) return ProviderErrorKind::Overloaded;
  if (contains_any(lower_details, {"rate_limit", "resource_exhausted"}))
    return ProviderErrorKind::RateLimited;
  if (contains_any(lower_details, {"authentication", "permission", "unauthenticated"}))
    return ProviderErrorKind::Auth;
  if (contains_any(lower_details, {"invalid_request", "invalid_argument"}))
    return is_context_overflow(message) ? ProviderErrorKind::ContextTooLong : ProviderErrorKind::BadRequest;
  if (contains_any(lower_details, {"moderation", "safety"})) return ProviderErrorKind::Moderation;
  return ProviderErrorKind::Server;
}

// The "code" of an in-stream error object when it is an integer that names an HTTP error status.
std::optional<std::uint16_t> http_status_code(const json::Value& error) {
  // The error may be any JSON value, for example a bare string, and only an object is searched for
  // a code. A code sent as a string, such as "429", is not converted and is left to the details
  // rules.
  if (!error.is_object()) return std::nullopt;
  auto code = error.find("code");
  if (code == error.end()) return std::nullopt;
  std::uint64_t number = 0;
  if (code->is_number_unsigned())
    number = code->get<std::uint64_t>();
  else if (code->is_number_integer() && code->get<std::int64_t>() >= 0)
    number = static_cast<std::uint64_t>(code->get<std::int64_t>());
  else
    return std::nullopt;
  // The range is checked before narrowing to 16 bits; otherwise 65965 would wrap round to 429.
  if (number < 400 || number > 599) return std::nullopt;
  return static_cast<std::uint16_t>(number);
}

}  // namespace

std::string truncate_with_ellipsis(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string cut(base::text::prefix_within_bytes(text, max_bytes));
  // The ellipsis comes on top of the limit: at 500 bytes the result can reach 503 in UTF-8.
  cut += "\u2026";
  return cut;
}

ProviderErrorInfo make_provider_error(ProviderErrorKind kind, std::string message) {
  // A message within the limit is moved through without a copy. The cut text is a complete new
  // string before it is assigned, so the message can serve as its own source.
  if (message.size() > kMaxErrorMessageBytes)
    message = truncate_with_ellipsis(message, kMaxErrorMessageBytes);
  return ProviderErrorInfo{.kind = kind, .message = std::move(message)};
}

ProviderErrorInfo make_provider_error_str(ProviderErrorKind kind, std::string_view message) {
  return ProviderErrorInfo{.kind = kind, .message = truncate_with_ellipsis(message, kMaxErrorMessageBytes)};
}

ProviderErrorInfo with_generation_id(ProviderErrorInfo error, std::optional<std::string> generation_id) {
  error.generation_id = std::move(generation_id);
  return error;
}

ParsedErrorBody parse_error_body(std::string_view body) {
  auto document = json::parse(body);
  if (!document) return {.message = std::string(body), .details = {}};
  const json::Value* value = &*document;
  // Steps into an array first and the "error" member second, so
  // [{"error":{"code":429,"message":"x","status":"BUSY"}}] gives message "x" and details "429
  // BUSY". The pointer refers into the parsed document, which must outlive it.
  if (value->is_array() && !value->empty()) value = &value->front();
  if (value->is_object()) {
    if (auto error = value->find("error"); error != value->end()) value = &*error;
  }

  ParsedErrorBody parsed;
  // Also reached when "error" is itself a plain string: the message is then the whole body, not
  // just that string.
  if (!value->is_object()) {
    parsed.message = std::string(body);
    return parsed;
  }
  auto message = value->find("message");
  parsed.message =
      message != value->end() && message->is_string() ? message->get<std::string>() : std::string(body);
  for (std::string_view member : {"type", "code", "status"}) {
    auto found = value->find(member);
    if (found == value->end()) continue;
    // The space depends on text already gathered, so absent members leave no leading or double
    // spaces.
    if (!parsed.details.empty()) parsed.details += ' ';
    parsed.details += detail_text(*found);
  }
  return parsed;
}

bool is_context_overflow(std::string_view text) {
  // Lowers the text itself, so callers may pass a raw message or one already lowered.
  std::string lower = base::text::to_lower_unicode(text);
  return contains_any(
      lower, {"context length", "context_length", "context window", "prompt is too long", "too many tokens",
              "maximum context", "input token count", "exceeds the maximum"});
}

ProviderErrorInfo classify_http_error(std::uint16_t status, std::optional<std::string_view> retry_after,
                                      std::string_view body) {
  ParsedErrorBody parsed = parse_error_body(body);
  // Must be built before the message is moved out below, and from the uncut message, so a phrase
  // beyond the 500-byte limit still counts.
  std::string lower = base::text::to_lower_unicode(fmt::format("{} {}", parsed.details, parsed.message));
  ProviderErrorKind kind = kind_for_status(status, lower);
  std::string message = parsed.message.empty() ? fmt::format("HTTP {}", status) : std::move(parsed.message);
  ProviderErrorInfo error = make_provider_error(kind, std::move(message));
  error.status = status;
  if (retry_after) error.retry_after_ms = retry_after_millis(*retry_after);
  return error;
}

ProviderErrorInfo classify_provider_error(const json::Value& error) {
  json::Value wrapped = json::Value::object();
  // The wrapper gives parse_error_body the form it expects of an HTTP body; its JSON text also
  // becomes the message when the error has no "message" string.
  wrapped["error"] = error;
  std::string text = json::to_json(wrapped);
  if (auto status = http_status_code(error)) {
    ProviderErrorInfo classified = classify_http_error(*status, std::nullopt, text);
    // The number came from the error object rather than from an HTTP reply, so it chooses the kind
    // but is not reported as the status.
    classified.status.reset();
    return classified;
  }
  ParsedErrorBody parsed = parse_error_body(text);
  ProviderErrorKind kind = kind_for_details(base::text::to_lower_unicode(parsed.details), parsed.message);
  return make_provider_error(kind, std::move(parsed.message));
}

}  // namespace tolvar::providers
