/*
 * Pins the stored form of the cached model catalog: the text it is written as, the spellings of
 * the fetch time it accepts, and the errors for bad input. One fixed instant serves as the
 * expected time, so no test depends on the clock. Reading is all or nothing: a single bad model or
 * time rejects the whole cache. The last test reads ModelInfo alone, to show how its optional
 * members treat absent and null.
 */
#include "records/openrouter_cache.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "testing/json_texts.h"
#include "testing/matchers.h"

namespace json = tolvar::base::json;
using tolvar::records::ModelInfo;
using tolvar::records::OpenRouterCache;
using tolvar::testing::IsOkAndHolds;
using namespace std::chrono_literals;

namespace {

// 2026-01-02T03:04:05Z
const tolvar::base::time::UtcInstant kFetched =
    std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 3h + 4min + 5s;

using tolvar::testing::parsed;

// Gives the error text, or "ok " and the value written again, so that a bad input that is wrongly
// accepted shows in the failure what was read from it.
std::string stored(std::string_view text) {
  auto read = json::from_stored<OpenRouterCache>(text);
  return read ? "ok " + json::to_json(*read) : read.error().text();
}

TEST(OpenRouterCache, WritesEveryModelMemberAndTheTimeWithZ) {
  // The extra 250 ms must appear as ".250" ahead of the Z, and a model with just an id must still
  // write its six other members as null. The pricing object arrives with prompt first and is
  // expected back with completion first, so its contents are kept but not its key order.
  OpenRouterCache cache{
      .fetched_at = kFetched + 250ms,
      .models = {ModelInfo{.id = "a/b"},
                 ModelInfo{.id = "c/d",
                           .name = "C: D",
                           .context_length = 131072,
                           .max_output = 8192,
                           .tools = true,
                           .vision = false,
                           .pricing = parsed(R"({"prompt":"0.000001","completion":"0.000002"})")}}};
  const std::string_view text =
      R"({"fetched_at":"2026-01-02T03:04:05.250Z","models":[{"id":"a/b","name":null,"context_length":null,)"
      R"("max_output":null,"tools":null,"vision":null,"pricing":null},{"id":"c/d","name":"C: D",)"
      R"("context_length":131072,"max_output":8192,"tools":true,"vision":false,"pricing":{"completion":"0.000002",)"
      R"("prompt":"0.000001"}}]})";
  EXPECT_EQ(json::to_json(cache), text);
  // Reading the same text back must give an equal cache, so the milliseconds and the null members
  // survive the round trip.
  EXPECT_THAT(json::from_stored<OpenRouterCache>(text), IsOkAndHolds(cache));
}

// All four texts mean the same instant: 04:04:05 at +01:00 is one hour ahead of UTC, which gives
// 03:04:05. A space may stand in for the T, the two keys may come in either order, and an unknown
// key is ignored.
TEST(OpenRouterCache, ReadsTheFetchTimeWithAnyUtcOffset) {
  const OpenRouterCache empty{.fetched_at = kFetched, .models = {}};
  for (std::string_view text : {
           R"({"fetched_at":"2026-01-02T03:04:05Z","models":[]})",
           R"({"models":[],"fetched_at":"2026-01-02T04:04:05+01:00"})",
           R"({"fetched_at":"2026-01-02 04:04:05+01:00","models":[]})",
           R"({"fetched_at":"2026-01-02T03:04:05 UTC","models":[],"etag":"x"})",
       }) {
    SCOPED_TRACE(text);
    EXPECT_THAT(json::from_stored<OpenRouterCache>(text), IsOkAndHolds(empty));
  }
}

TEST(OpenRouterCache, FailsWholeOnAnyBadPart) {
  struct Case {
    std::string_view input;
    std::string_view error;
  };
  // Errors in the time are reported at the closing quote of its text: 14 characters up to the
  // colon plus 12 for the quoted date give column 26. In the row with two models the first is
  // good, yet the second, without an id, fails the whole read at its closing brace, column 70. An
  // empty model list is accepted elsewhere in these tests, but null is not a list.
  const Case cases[] = {
      {R"({"fetched_at":"2026-01-02","models":[]})", "premature end of input at line 1 column 26"},
      {R"({"fetched_at":"2026-01-32T00:00:00Z","models":[]})", "input is out of range at line 1 column 36"},
      {R"({"fetched_at":"2026-01-02T03:04:05Zx","models":[]})", "trailing input at line 1 column 37"},
      {R"({"fetched_at":"yesterday","models":[]})", "input contains invalid characters at line 1 column 25"},
      {R"({"fetched_at":20260102,"models":[]})",
       "invalid type: integer `20260102`, expected an RFC 3339 formatted date and time string at line 1 "
       "column 22"},
      {R"({"fetched_at":null,"models":[]})",
       "invalid type: null, expected an RFC 3339 formatted date and time string at line 1 column 18"},
      {R"({})", "missing field `fetched_at` at line 1 column 2"},
      {R"({"fetched_at":"2026-01-02T03:04:05Z"})", "missing field `models` at line 1 column 37"},
      {R"({"fetched_at":"2026-01-02T03:04:05Z","models":null})",
       "invalid type: null, expected a sequence at line 1 column 50"},
      {R"({"fetched_at":"2026-01-02T03:04:05Z","models":[{"id":"a"},{"name":"b"}]})",
       "missing field `id` at line 1 column 70"},
      {R"({"fetched_at":"2026-01-02T03:04:05Z","models":["a/b"]})",
       "invalid type: string \"a/b\", expected struct ModelInfo at line 1 column 52"},
      {R"({"fetched_at":"2026-01-02T03:04:05Z","models":[{"id":"a","context_length":-1}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 76"},
      {R"({"fetched_at":"2026-01-02T03:04:05Z","models":[{"id":"a","tools":1}]})",
       "invalid type: integer `1`, expected a boolean at line 1 column 66"},
      {"[]", "invalid length 0, expected struct OpenRouterCache with 2 elements at line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(stored(c.input), c.error);
  }
}

TEST(ModelInfo, OptionalMembersReadAbsentOrNullAsNone) {
  // The id has to be there but may be empty.
  EXPECT_THAT(json::from_stored<ModelInfo>(R"({"id":""})"), IsOkAndHolds(ModelInfo{.id = ""}));
  // A null `pricing` must read as absent and not as a present JSON null, two states the member's
  // type could tell apart.
  EXPECT_THAT(json::from_stored<ModelInfo>(R"({"id":"a","pricing":null,"tools":null,"extra":{"x":[1]}})"),
              IsOkAndHolds(ModelInfo{.id = "a"}));
  // Pricing is kept as whatever JSON value came, here a plain text, so code that uses it can't
  // assume an object.
  EXPECT_THAT(json::from_stored<ModelInfo>(R"({"id":"a","pricing":"free"})"),
              IsOkAndHolds(ModelInfo{.id = "a", .pricing = json::Value("free")}));
}

}  // namespace
