/*
 * Checks that the lookups answer null or nullopt for missing members and wrong types, on values
 * parsed from JSON text, so the number type that the parser picks is tested as well.
 */
#include "base/json/members.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace {

namespace json = tolvar::base::json;

TEST(JsonMembers, CountsAreNonNegativeIntegersOnly) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> count;
  };
  // The third row is the largest value a uint64_t holds. "12.0" and "1e2" are whole in value, yet
  // give nullopt because of how they are written.
  const Case cases[] = {
      {"0", 0},
      {"57", 57},
      {"18446744073709551615", UINT64_MAX},
      {"-3", std::nullopt},
      {"12.0", std::nullopt},
      {"1e2", std::nullopt},
      {"\"9\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    json::Value value = json::parse(c.text).value();
    EXPECT_EQ(json::count_value(&value), c.count);
  }
  EXPECT_EQ(json::count_value(nullptr), std::nullopt);
}

TEST(JsonMembers, LookupsAnswerNotThereForAnythingElse) {
  json::Value object = json::parse(R"({"a":"text","b":1,"c":null})").value();
  ASSERT_NE(json::find_member(object, "b"), nullptr);
  EXPECT_EQ(*json::find_member(object, "b"), 1);
  // A member that holds null is present, unlike "d" below, which is absent.
  EXPECT_NE(json::find_member(object, "c"), nullptr);
  EXPECT_EQ(json::find_member(object, "d"), nullptr);
  ASSERT_NE(json::string_member(object, "a"), nullptr);
  EXPECT_EQ(*json::string_member(object, "a"), "text");
  EXPECT_EQ(json::string_member(object, "b"), nullptr);
  for (const char* other : {R"(["a"])", R"("a")", "null", "3"}) {
    SCOPED_TRACE(other);
    json::Value value = json::parse(other).value();
    EXPECT_EQ(json::find_member(value, "a"), nullptr);
    EXPECT_EQ(json::string_member(value, "a"), nullptr);
  }
}

}  // namespace
