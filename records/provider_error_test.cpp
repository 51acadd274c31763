/*
 * Pins the JSON form of provider failures, the two names of each kind and the two ways of
 * comparing kinds. The first two tests run over tables and use the expected text as the trace, so
 * a failing row names itself. Failures are written, compared with exact text and read back, which
 * ties both directions of the codec together.
 */
#include "records/provider_error.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "testing/matchers.h"

namespace json = tolvar::base::json;
using tolvar::records::Capability;
using tolvar::records::ProviderErrorInfo;
using tolvar::records::ProviderErrorKind;
using tolvar::testing::IsOkAndHolds;

namespace {

TEST(ProviderErrorInfo, WritesOneFlatObjectWithNulls) {
  struct Case {
    ProviderErrorInfo info;
    std::string_view json;
  };
  // The rows differ in which optional fields are set. Only the unsupported row has a "capability"
  // key; in the others it is missing, not null, unlike the remaining absent fields.
  const Case cases[] = {
      {{.kind = ProviderErrorKind::RateLimited,
        .message = "slow down",
        .status = 429,
        .retry_after_ms = 2000},
       R"({"kind":"rate_limited","message":"slow down","status":429,"retry_after_ms":2000,"generation_id":null})"},
      {{.kind = ProviderErrorKind::unsupported(Capability::Vision), .message = "no images"},
       R"({"kind":"unsupported","capability":"vision","message":"no images","status":null,"retry_after_ms":null,)"
       R"("generation_id":null})"},
      {{.kind = ProviderErrorKind::Timeout, .message = "t"},
       R"({"kind":"timeout","message":"t","status":null,"retry_after_ms":null,"generation_id":null})"},
      {{.kind = ProviderErrorKind::Interrupted, .message = "cut", .generation_id = "gen-1"},
       R"({"kind":"interrupted","message":"cut","status":null,"retry_after_ms":null,"generation_id":"gen-1"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json::to_json(c.info), c.json);
    // The record is never read by the system; the probe reader takes back what was written.
    EXPECT_THAT(json::from_stored<ProviderErrorInfo>(c.json), IsOkAndHolds(c.info));
  }
  auto without_capability = json::from_stored<ProviderErrorInfo>(R"({"kind":"unsupported","message":"m"})");
  // Stops the test here if the read succeeded, since calling error() on an expected that holds a
  // value is undefined.
  ASSERT_FALSE(without_capability);
  // Column 36 is the closing brace, the first point at which the key is known to be missing.
  EXPECT_EQ(without_capability.error().text(), "missing field `capability` at line 1 column 36");
}

TEST(ProviderErrorKind, DebugNamesAndJsonTexts) {
  struct Case {
    ProviderErrorKind kind;
    std::string_view debug;
    std::string_view json;
  };
  // Each of the 15 codes has a row, and Unsupported has two, one per capability. Those two differ
  // in the debug name but share the JSON text, which is taken from the code alone. A new code
  // needs a row here, a case in debug_name and a text at the matching place in the enumeration.
  const Case cases[] = {
      {ProviderErrorKind::RateLimited, "RateLimited", "rate_limited"},
      {ProviderErrorKind::Overloaded, "Overloaded", "overloaded"},
      {ProviderErrorKind::InsufficientCredits, "InsufficientCredits", "insufficient_credits"},
      {ProviderErrorKind::SpendLimit, "SpendLimit", "spend_limit"},
      {ProviderErrorKind::ContextTooLong, "ContextTooLong", "context_too_long"},
      {ProviderErrorKind::unsupported(Capability::Tools), "Unsupported { capability: Tools }", "unsupported"},
      {ProviderErrorKind::unsupported(Capability::Vision), "Unsupported { capability: Vision }",
       "unsupported"},
      {ProviderErrorKind::Auth, "Auth", "auth"},
      {ProviderErrorKind::Server, "Server", "server"},
      {ProviderErrorKind::Network, "Network", "network"},
      {ProviderErrorKind::Timeout, "Timeout", "timeout"},
      {ProviderErrorKind::Interrupted, "Interrupted", "interrupted"},
      {ProviderErrorKind::Moderation, "Moderation", "moderation"},
      {ProviderErrorKind::BadRequest, "BadRequest", "bad_request"},
      {ProviderErrorKind::Cancelled, "Cancelled", "cancelled"},
      {ProviderErrorKind::Decode, "Decode", "decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(debug_name(c.kind), c.debug);
    EXPECT_EQ(provider_error_kind_text(c.kind), c.json);
  }
  // How the connection test shows a failure.
  EXPECT_EQ(fmt::format("{}: {}", debug_name(ProviderErrorKind::unsupported(Capability::Tools)), "no tools"),
            "Unsupported { capability: Tools }: no tools");
}

TEST(ProviderErrorKind, ComparesTheCodeAloneOrWholly) {
  const ProviderErrorKind vision = ProviderErrorKind::unsupported(Capability::Vision);
  // The overload taking a Code matches exactly, so the enumerator is not converted to a kind; that
  // conversion would trip the constructor's assertion.
  EXPECT_TRUE(vision == ProviderErrorKind::Unsupported);
  // Both sides are kinds here, so the defaulted comparison applies and the differing capabilities
  // make them unequal.
  EXPECT_FALSE(vision == ProviderErrorKind::unsupported(Capability::Tools));
  EXPECT_EQ(vision, ProviderErrorKind::unsupported(Capability::Vision));
  EXPECT_EQ(vision.capability(), Capability::Vision);
  // The explicit wrapping is needed because a bare enumerator has no capability() member.
  EXPECT_EQ(ProviderErrorKind(ProviderErrorKind::Auth).capability(), std::nullopt);
  // The inequality is derived from the operator== that takes a Code, so this checks the code-only
  // comparison on a mismatch.
  EXPECT_NE(ProviderErrorKind(ProviderErrorKind::Auth), ProviderErrorKind::Server);
}

}  // namespace
