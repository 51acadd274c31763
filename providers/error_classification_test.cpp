/*
 * Tests how a provider's failure becomes a ProviderErrorInfo. HTTP replies go through
 * classify_http_error with a status, an optional retry header and a body, while error objects
 * already parsed from a stream go through classify_provider_error. The body parser, the overflow
 * phrases and the cutting of long messages are also tested alone, and their rules show up again in
 * the classified results. The larger tests walk a table and mostly compare whole values built by
 * one helper, so a field that should be absent is checked together with the kind. No test depends
 * on another or on their order.
 */
#include "providers/error_classification.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace tolvar::records {
// GoogleTest finds this overload by argument-dependent lookup, so it has to stand in the namespace
// of ProviderErrorInfo and not in the anonymous one below. With it, a failed comparison prints
// both values as JSON.
void PrintTo(const ProviderErrorInfo& error, std::ostream* os) {
  *os << base::json::to_json(error);
}
}  // namespace tolvar::records

namespace {

namespace json = tolvar::base::json;
using tolvar::records::Capability;
using tolvar::records::ProviderErrorInfo;
using tolvar::records::ProviderErrorKind;

// The ellipsis takes three bytes in UTF-8, so a message cut to 500 bytes is 503 bytes long once
// the mark is added.
constexpr std::string_view kEllipsis = "\u2026";

// Builds an expected value from the fields the tables vary. The status and the retry delay are
// absent unless given, and fields not set here, such as generation_id, keep their defaults.
ProviderErrorInfo error(ProviderErrorKind kind, std::string message, std::optional<std::uint16_t> status = {},
                        std::optional<std::uint64_t> retry_after_ms = {}) {
  return ProviderErrorInfo{
      .kind = kind, .message = std::move(message), .status = status, .retry_after_ms = retry_after_ms};
}

// The status picks the kind first, and for some statuses words in the body refine it: 403 is Auth
// unless the text speaks of flagging or moderation, and 503 is Server unless it says overloaded.
// Words match in any letter case. An empty body gives the message "HTTP " followed by the status.
TEST(ClassifyHttpError, StatusesAndBodyPhrases) {
  // An unsupported kind carries the capability that is missing, so the rows below tell a refusal
  // of tools apart from a refusal of images.
  const ProviderErrorKind no_tools = ProviderErrorKind::unsupported(Capability::Tools);
  const ProviderErrorKind no_images = ProviderErrorKind::unsupported(Capability::Vision);
  struct Case {
    std::uint16_t status;
    std::string_view body;
    ProviderErrorInfo expected;
  };
  // No retry header is passed for these rows, so the delay is absent in every expected value,
  // while the status always comes back in the result. The body phrases for context, tools and
  // images appear under 400, 404 and 422.
  const Case cases[] = {
      {429, R"({"error":{"message":"Rate limit exceeded","code":429}})",
       error(ProviderErrorKind::RateLimited, "Rate limit exceeded", 429)},
      // The error type is searched as well as the message.
      {429, R"({"error":{"message":"Too many","type":"spend_limit_exceeded"}})",
       error(ProviderErrorKind::SpendLimit, "Too many", 429)},
      {429, "Monthly Spend Limit reached",
       error(ProviderErrorKind::SpendLimit, "Monthly Spend Limit reached", 429)},
      {401, R"({"error":{"message":"Invalid API key"}})",
       error(ProviderErrorKind::Auth, "Invalid API key", 401)},
      {402, R"({"error":{"message":"Insufficient credits"}})",
       error(ProviderErrorKind::InsufficientCredits, "Insufficient credits", 402)},
      {403, R"({"error":{"message":"Input was Flagged by the filter"}})",
       error(ProviderErrorKind::Moderation, "Input was Flagged by the filter", 403)},
      {403, R"({"error":{"message":"no","type":"MODERATION"}})",
       error(ProviderErrorKind::Moderation, "no", 403)},
      {403, R"({"error":{"message":"Forbidden"}})", error(ProviderErrorKind::Auth, "Forbidden", 403)},
      {408, "", error(ProviderErrorKind::Timeout, "HTTP 408", 408)},
      {413, "Request Entity Too Large",
       error(ProviderErrorKind::ContextTooLong, "Request Entity Too Large", 413)},
      {503, "", error(ProviderErrorKind::Server, "HTTP 503", 503)},
      {503, R"({"error":{"message":"The engine is currently OVERLOADED"}})",
       error(ProviderErrorKind::Overloaded, "The engine is currently OVERLOADED", 503)},
      {529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       error(ProviderErrorKind::Overloaded, "Overloaded", 529)},
      {502, "", error(ProviderErrorKind::Server, "HTTP 502", 502)},
      {500, "oops", error(ProviderErrorKind::Server, "oops", 500)},
      {599, "", error(ProviderErrorKind::Server, "HTTP 599", 599)},
      {400, R"({"error":{"message":"This model's maximum context length is 8192 tokens"}})",
       error(ProviderErrorKind::ContextTooLong, "This model's maximum context length is 8192 tokens", 400)},
      {400, R"({"error":{"message":"The model does not support tools"}})",
       error(no_tools, "The model does not support tools", 400)},
      {404, R"({"error":{"message":"No endpoints found that support tool use"}})",
       error(no_tools, "No endpoints found that support tool use", 404)},
      {422, R"({"error":{"message":"Tool use is not supported here"}})",
       error(no_tools, "Tool use is not supported here", 422)},
      {400, R"({"error":{"message":"Function calling is not enabled for this model"}})",
       error(no_tools, "Function calling is not enabled for this model", 400)},
      {400, R"({"error":{"message":"image_url is only supported for certain models"}})",
       error(no_images, "image_url is only supported for certain models", 400)},
      {400, R"({"error":{"message":"This model does not support Image Input"}})",
       error(no_images, "This model does not support Image Input", 400)},
      // Context is tested before tools.
      {400, R"({"error":{"message":"context window exceeded; the model does not support tools"}})",
       error(ProviderErrorKind::ContextTooLong, "context window exceeded; the model does not support tools",
             400)},
      {422, "upstream overloaded", error(ProviderErrorKind::Overloaded, "upstream overloaded", 422)},
      {400, R"({"error":{"message":"Invalid value for temperature"}})",
       error(ProviderErrorKind::BadRequest, "Invalid value for temperature", 400)},
      // Other statuses are bad requests whatever the body says.
      {418, "overloaded context window",
       error(ProviderErrorKind::BadRequest, "overloaded context window", 418)},
      {301, "", error(ProviderErrorKind::BadRequest, "HTTP 301", 301)},
      // An array body is read through its first element.
      {400,
       R"([{"error":{"message":"first","type":"invalid_request_error"}},{"error":{"message":"second"}}])",
       error(ProviderErrorKind::BadRequest, "first", 400)},
  };
  for (const Case& c : cases) {
    // The trace names the row by status and body. EXPECT_EQ does not stop the loop, so one run can
    // report several failing rows.
    SCOPED_TRACE(testing::Message() << c.status << " " << c.body);
    EXPECT_EQ(tolvar::providers::classify_http_error(c.status, std::nullopt, c.body), c.expected);
  }
}

// A body that is not JSON becomes the message itself, and a 404 without a known phrase is a plain
// bad request. Of the 700 bytes the first 500 are kept and the ellipsis follows them.
TEST(ClassifyHttpError, LongPlainBodyBecomesTheCutMessage) {
  std::string body(700, 'x');
  ProviderErrorInfo got = tolvar::providers::classify_http_error(404, std::nullopt, body);
  EXPECT_EQ(got, error(ProviderErrorKind::BadRequest, std::string(500, 'x') + std::string(kEllipsis), 404));
}

// The header is read as a decimal number of seconds, with blanks around it ignored, and turned
// into whole milliseconds: "1.2345" is 1234.5 ms and gives 1234. Negative, infinite or only partly
// numeric text, and an HTTP date, give no delay at all, which is a different result from 0.
TEST(ClassifyHttpError, RetryAfterSecondsBecomeMilliseconds) {
  // The ceiling for delays that do not fit. 1e30 seconds is a valid double, but 1e33 milliseconds
  // exceeds 64 bits, and converting such a double to an integer is undefined in C++, so the result
  // must be clamped first. 1e400 is already too large for a double and is refused instead.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string_view header;
    std::optional<std::uint64_t> millis;
  };
  const Case cases[] = {
      {"7", 7000},
      {"2.5", 2500},
      {" 2.5\t", 2500},
      {"0", 0},
      {"-0", 0},
      {"0.0009", 0},  // the fraction of a millisecond is dropped
      {"1.2345", 1234},
      {"+3", 3000},
      {"3.", 3000},
      {".5", 500},
      {"1e3", 1000000},
      {"1e-400", 0},   // too small for a double: zero
      {"1e30", kMax},  // saturates
      {"-1", std::nullopt},
      {"inf", std::nullopt},
      {"NaN", std::nullopt},
      {"1e400", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"", std::nullopt},
      {"5 s", std::nullopt},
      {"0x10", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // Status and body are the same for every row, so only the header can change the outcome.
    ProviderErrorInfo got =
        tolvar::providers::classify_http_error(429, c.header, R"({"error":{"message":"slow"}})");
    EXPECT_EQ(got.retry_after_ms, c.millis);
    // A header that cannot be read costs only the delay; the error is still a rate limit.
    EXPECT_EQ(got.kind, ProviderErrorKind::RateLimited);
  }
  // No header at all.
  EXPECT_EQ(tolvar::providers::classify_http_error(429, std::nullopt, "").retry_after_ms, std::nullopt);
}

// The message comes from the error object, or from the top level when there is no error member. If
// no string message is found there, the whole body stands in for it. The details join type, code
// and status with spaces in that fixed order, so a body listing status "S" before code "c" still
// gives "c S".
TEST(ParseErrorBody, MessageAndDetails) {
  struct Case {
    std::string_view body;
    std::string_view message;
    std::string_view details;
  };
  // Detail values that are not strings are written as compact JSON with sorted keys, so
  // {"b":1,"a":[true]} becomes {"a":[true],"b":1}. A null code adds the word null, while a missing
  // one adds nothing. An empty array has no first element to read and falls back to the raw body.
  const Case cases[] = {
      {"", "", ""},
      {"<html>Bad Gateway</html>", "<html>Bad Gateway</html>", ""},
      {R"({"error":{"message":"m","type":"t","code":429,"status":"S"}})", "m", "t 429 S"},
      {R"({"error":{"status":"S","code":"c"}})", R"({"error":{"status":"S","code":"c"}})", "c S"},
      {R"({"error":{"code":null,"message":"m"}})", "m", "null"},
      {R"({"error":{"code":4.5,"type":{"b":1,"a":[true]}}})",
       R"({"error":{"code":4.5,"type":{"b":1,"a":[true]}}})", R"({"a":[true],"b":1} 4.5)"},
      {R"({"message":"top level","type":"x"})", "top level", "x"},
      {R"({"error":"just text"})", R"({"error":"just text"})", ""},
      {R"({"error":{"message":5}})", R"({"error":{"message":5}})", ""},
      {"[]", "[]", ""},
      {R"([{"message":"one"},{"message":"two"}])", "one", ""},
      {R"("a string")", R"("a string")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    tolvar::providers::ParsedErrorBody got = tolvar::providers::parse_error_body(c.body);
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(got.details, c.details);
  }
}

// A phrase may stand anywhere in the text. The Kelvin sign row needs real Unicode lower-casing: a
// conversion of ASCII letters alone would leave the sign as it is and miss "too many tokens".
TEST(IsContextOverflow, EveryPhraseInAnyCase) {
  for (std::string_view text :
       {"CONTEXT LENGTH exceeded", "bad context_length", "Context Window full", "Prompt is too long",
        "too many tokens", "the MAXIMUM CONTEXT", "Input token count 9 > 8", "input exceeds the maximum",
        // Unicode lower-casing: the Kelvin sign lowers to k.
        "TOO MANY TO\u212AENS"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(tolvar::providers::is_context_overflow(text));
  }
  // These are near misses of the accepted phrases: "too long" without the prompt before it, or
  // "max context" instead of "maximum context". They fail if the matching is loosened to single
  // words.
  for (std::string_view text : {"", "context", "too long", "max context", "token count"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(tolvar::providers::is_context_overflow(text));
  }
}

// The input is the error object itself, without the {"error": ...} around it. An object without a
// message is wrapped that way again to serve as the message, so {"code":503} gives
// {"error":{"code":503}}. Whatever matches no rule ends as Server.
TEST(ClassifyProviderError, InStreamErrorObjects) {
  struct Case {
    std::string_view error;
    ProviderErrorInfo expected;
  };
  // A code counts as a status only when it is an integer in the HTTP range: 600, -401 and the
  // floating-point 401.0 all fall through to Server. For errors the details mark as invalid
  // requests, the message still matters in one way: a text about an overlong prompt turns
  // BadRequest into ContextTooLong.
  const Case cases[] = {
      {R"({"type":"overloaded_error","message":"Overloaded"})",
       error(ProviderErrorKind::Overloaded, "Overloaded")},
      // A numeric HTTP code is classified as that status, with the status left absent.
      {R"({"code":401,"message":"bad key"})", error(ProviderErrorKind::Auth, "bad key")},
      {R"({"code":429,"message":"slow"})", error(ProviderErrorKind::RateLimited, "slow")},
      {R"({"code":503})", error(ProviderErrorKind::Server, R"({"error":{"code":503}})")},
      {R"({"code":400,"message":"maximum context length exceeded"})",
       error(ProviderErrorKind::ContextTooLong, "maximum context length exceeded")},
      {R"({"code":429,"status":"RESOURCE_EXHAUSTED","message":"quota"})",
       error(ProviderErrorKind::RateLimited, "quota")},
      {R"({"status":"RESOURCE_EXHAUSTED","message":"quota"})",
       error(ProviderErrorKind::RateLimited, "quota")},
      {R"({"type":"rate_limit_error","message":"r"})", error(ProviderErrorKind::RateLimited, "r")},
      {R"({"type":"authentication_error","message":"a"})", error(ProviderErrorKind::Auth, "a")},
      {R"({"status":"PERMISSION_DENIED"})",
       error(ProviderErrorKind::Auth, R"({"error":{"status":"PERMISSION_DENIED"}})")},
      {R"({"status":"UNAUTHENTICATED","message":"u"})", error(ProviderErrorKind::Auth, "u")},
      {R"({"type":"invalid_request_error","message":"prompt is too long: 250000 tokens > 200000 maximum"})",
       error(ProviderErrorKind::ContextTooLong, "prompt is too long: 250000 tokens > 200000 maximum")},
      {R"({"status":"INVALID_ARGUMENT","message":"bad field"})",
       error(ProviderErrorKind::BadRequest, "bad field")},
      // Only the details decide, never the message.
      {R"({"type":"api_error","message":"Overloaded, rate_limit"})",
       error(ProviderErrorKind::Server, "Overloaded, rate_limit")},
      {R"({"code":"moderation_blocked","message":"m"})", error(ProviderErrorKind::Moderation, "m")},
      {R"({"status":"SAFETY","message":"s"})", error(ProviderErrorKind::Moderation, "s")},
      {R"({"code":600,"message":"x"})", error(ProviderErrorKind::Server, "x")},
      {R"({"code":-401,"message":"x"})", error(ProviderErrorKind::Server, "x")},
      {R"({"code":401.0,"message":"x"})", error(ProviderErrorKind::Server, "x")},
      {R"({"message":"who knows"})", error(ProviderErrorKind::Server, "who knows")},
      {R"("plain text")", error(ProviderErrorKind::Server, R"({"error":"plain text"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto value = json::parse(c.error);
    // ASSERT leaves the test when a row is not valid JSON, because the call after it dereferences
    // the parsed value.
    ASSERT_TRUE(value);
    EXPECT_EQ(tolvar::providers::classify_provider_error(*value), c.expected);
  }
}

// The limit counts the bytes of text that are kept, and the ellipsis comes on top of it. So "abcd"
// with a limit of 3 returns six bytes: three letters and the three-byte mark.
TEST(TruncateWithEllipsis, CutsAtCharacterBoundaries) {
  using tolvar::providers::truncate_with_ellipsis;
  EXPECT_EQ(truncate_with_ellipsis("abc", 3), "abc");
  EXPECT_EQ(truncate_with_ellipsis("abcd", 3), "abc\u2026");
  // An empty text fits even a limit of zero, so no ellipsis is added.
  EXPECT_EQ(truncate_with_ellipsis("", 0), "");
  EXPECT_EQ(truncate_with_ellipsis(std::string(600, 'a'), 500), std::string(500, 'a') + "\u2026");
  // A text of exactly the limit is returned unchanged; only a longer one is cut.
  EXPECT_EQ(truncate_with_ellipsis(std::string(500, 'a'), 500), std::string(500, 'a'));
  // Byte 500 falls inside a two-byte character: the cut comes before it.
  EXPECT_EQ(truncate_with_ellipsis(std::string(499, 'a') + "\u00e9b", 500), std::string(499, 'a') + "\u2026");
  // A four-byte character ending exactly at byte 500 is kept.
  EXPECT_EQ(truncate_with_ellipsis(std::string(496, 'a') + "\U0001F600b", 500),
            std::string(496, 'a') + "\U0001F600\u2026");
}

// Both functions must cut the message in the same way and set nothing but the kind and the
// message, since the expected values leave the status and the delay absent.
TEST(MakeProviderError, CutsTheMessageAndLeavesTheRestAbsent) {
  // The two-byte character fills bytes 500 and 501, so a cut at 500 would split it and has to step
  // back to 499.
  const std::string long_text = std::string(499, 'a') + "\u00e9 and more";
  const std::string cut = std::string(499, 'a') + "\u2026";
  EXPECT_EQ(tolvar::providers::make_provider_error(ProviderErrorKind::Network, long_text),
            error(ProviderErrorKind::Network, cut));
  EXPECT_EQ(tolvar::providers::make_provider_error_str(ProviderErrorKind::Decode, long_text),
            error(ProviderErrorKind::Decode, cut));
  EXPECT_EQ(tolvar::providers::make_provider_error_str(ProviderErrorKind::Cancelled, "cancelled"),
            error(ProviderErrorKind::Cancelled, "cancelled"));
}

// The base starts with an id on purpose. Without it, the second check would also pass if a nullopt
// argument were simply ignored instead of clearing the old id.
TEST(WithGenerationId, ReplacesOrClears) {
  ProviderErrorInfo base = error(ProviderErrorKind::Interrupted, "cut");
  base.generation_id = "old";
  EXPECT_EQ(tolvar::providers::with_generation_id(base, "gen-2").generation_id, "gen-2");
  EXPECT_EQ(tolvar::providers::with_generation_id(base, std::nullopt).generation_id, std::nullopt);
}

}  // namespace
