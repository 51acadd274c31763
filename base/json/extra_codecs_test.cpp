// The codecs that live beside the core ones: f32 numbers and null read as the empty value.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/float_codec.h"
#include "base/json/json.h"
#include "base/json/null_as_default.h"
#include "testing/json_texts.h"

namespace json = tolvar::base::json;
using tolvar::testing::arg_text;
using tolvar::testing::stored_text;

namespace extra_fixture {

struct Screen {
  float scale = 1;
  std::vector<std::string> tags;
  bool operator==(const Screen&) const = default;
};
constexpr auto json_record(json::Tag<Screen>) {
  using R = Screen;
  // Two routes lead to empty tags: defaulted fills in a missing key, and NullAsDefault, put in
  // place of the vector's usual codec, accepts an explicit null. A default alone doesn't cover
  // null.
  return json::record<R>(
      "struct Screen", json::required("scale", &R::scale),
      json::defaulted("tags", &R::tags).as<json::NullAsDefault<std::vector<std::string>>>());
}

}  // namespace extra_fixture

namespace {

TEST(JsonFloat, WritesTheShortestDigitsOfTheFloat) {
  struct Case {
    float value;
    const char* text;
  };
  // 3.4028235e38f is the largest float, and 1e-45f rounds to the smallest one above zero, 2^-149,
  // for which a single digit is enough to read back the same float. NaN and infinity become null
  // because JSON has no number for them.
  const Case cases[] = {
      {1.0f, "1.0"},
      {1.25f, "1.25"},
      {1.5f, "1.5"},
      {0.7f, "0.7"},  // the double 0.7f is 0.699999988079071
      {1.1f, "1.1"},
      {0.1f, "0.1"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-6f, "1e-6"},
      {1e-45f, "1e-45"},
      {123456.79f, "123456.79"},
      {-2.0f, "-2.0"},
      {-0.0f, "-0.0"},
      {0.0f, "0.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::to_json(c.value), c.text);
  }
}

TEST(JsonFloat, ReadsAnyNumberWithinTheFloatRange) {
  struct Case {
    std::string_view input;
    std::string_view stored;
    std::string_view arg;
  };
  // 1e39 fits a double, so it parses as a number and is refused only by the float range check;
  // column 4 is its last byte. The largest float, 3.4028235e38, still passes.
  const Case cases[] = {
      {"2", "ok 2.0", "ok 2.0"},
      {"1.25", "ok 1.25", "ok 1.25"},
      {"0.7", "ok 0.7", "ok 0.7"},
      {"-3", "ok -3.0", "ok -3.0"},
      {"3.4028235e38", "ok 3.4028235e+38", "ok 3.4028235e+38"},
      {"1e39",
       "invalid value: floating point `1000000000000000000000000000000000000000.0`, expected f32 at line 1 "
       "column 4",
       "invalid value: floating point `1000000000000000000000000000000000000000.0`, expected f32"},
      {"null", "invalid type: null, expected f32 at line 1 column 4", "invalid type: null, expected f32"},
      {"\"1\"", "invalid type: string \"1\", expected f32 at line 1 column 3",
       "invalid type: string \"1\", expected f32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(stored_text<float>(c.input), c.stored);
    EXPECT_EQ(arg_text<float>(c.input), c.arg);
  }
}

TEST(JsonNullAsDefault, NullAndMissingBothGiveTheEmptyValue) {
  using extra_fixture::Screen;
  struct Case {
    std::string_view input;
    std::string_view out;
  };
  // In the array form a null holds the place of tags and goes through its codec, while [1.5] ends
  // before that place and gets the default.
  const Case cases[] = {
      {R"({"scale":1.5})", R"(ok {"scale":1.5,"tags":[]})"},
      {R"({"scale":1.5,"tags":null})", R"(ok {"scale":1.5,"tags":[]})"},
      {R"({"scale":1.5,"tags":["a"]})", R"(ok {"scale":1.5,"tags":["a"]})"},
      {R"([1.5,null])", R"(ok {"scale":1.5,"tags":[]})"},
      {R"([1.5])", R"(ok {"scale":1.5,"tags":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(stored_text<Screen>(c.input), c.out);
    EXPECT_EQ(arg_text<Screen>(c.input), c.out);
  }
  // The leniency for null doesn't extend to a number: 5 still fails as something other than a
  // sequence, at column 19, where the digit stands.
  EXPECT_EQ(stored_text<Screen>(R"({"scale":1,"tags":5})"),
            "invalid type: integer `5`, expected a sequence at line 1 column 19");
  EXPECT_EQ(arg_text<Screen>(R"({"scale":1,"tags":5})"), "invalid type: integer `5`, expected a sequence");
}

}  // namespace
