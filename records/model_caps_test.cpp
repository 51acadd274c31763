/*
 * Pins how one model's capabilities and the whole learned map are read and written. The first test
 * feeds single records to the shared expect_reads helper; the other two go through
 * parse_learned_caps and write_learned_caps, the pair that handles the stored row. Unlike a
 * message, an unknown member is written as null, so the expected texts name all three members each
 * time.
 */
#include "records/model_caps.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/settings_test_support.h"

using tolvar::records::LearnedCapsMap;
using tolvar::records::ModelCaps;
using tolvar::testing::expect_reads;
using tolvar::testing::IsOkAndHolds;
using tolvar::testing::ReadCase;

TEST(ModelCaps, MissingAndNullMembersAreAbsent) {
  // An empty object and one full of nulls must both give this text, which shows that absent and
  // null are the same state here.
  const std::string kUnknown = R"(ok {"tools":null,"vision":null,"context":null})";
  // 18446744073709551615 is the largest 64-bit unsigned value and must survive unrounded. -1 is an
  // integer out of range, hence "invalid value", while 1.5 and even the whole number 1e5 count as
  // floating point, hence "invalid type". A repeated member is an error at the end of its second
  // key, column 21. Two rows fill the third text: the array with one element too many and the
  // repeated member.
  const ReadCase cases[] = {
      {"{}", kUnknown, ""},
      {R"({"tools":null,"vision":null,"context":null,"extra":1})", kUnknown, ""},
      {R"({"context":128000,"tools":false})", R"(ok {"tools":false,"vision":null,"context":128000})", ""},
      {R"({"context":18446744073709551615})",
       R"(ok {"tools":null,"vision":null,"context":18446744073709551615})", ""},
      {R"([null,true,null])", R"(ok {"tools":null,"vision":true,"context":null})", ""},
      // No member has a default, so the array form needs all three.
      {R"([true,null])", "invalid length 2, expected struct ModelCaps with 3 elements at line 1 column 11",
       ""},
      {"[]", "invalid length 0, expected struct ModelCaps with 3 elements at line 1 column 2", ""},
      {R"([true,null,1,2])", "trailing characters at line 1 column 14",
       "invalid length 4, expected fewer elements in array"},
      {R"({"context":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 13", ""},
      {R"({"context":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 14", ""},
      {R"({"context":1e5})", "invalid type: floating point `100000.0`, expected u64 at line 1 column 14", ""},
      {R"({"tools":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 14", ""},
      {R"({"tools":true,"tools":false})", "duplicate field `tools` at line 1 column 21",
       R"(ok {"tools":false,"vision":null,"context":null})"},
      {"null", "invalid type: null, expected struct ModelCaps at line 1 column 4", ""},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.input);
    expect_reads<ModelCaps>(c);
  }
}

TEST(LearnedCaps, ParsesTheStoredRow) {
  struct Case {
    std::string text;
    std::string result;  // "ok " and the map written back, or the error text
  };
  // A repeated map key replaces the earlier entry whole and does not merge: tools was true in the
  // first "k" and ends as null. A null member is fine, but a null in place of a model's record
  // fails. White space may follow the value; a second value may not.
  const Case cases[] = {
      {"{}", "ok {}"},
      {R"({"openrouter:some/model":{"tools":false},"anthropic:claude":[null,false,200000]})",
       R"(ok {"anthropic:claude":{"tools":null,"vision":false,"context":200000},)"
       R"("openrouter:some/model":{"tools":false,"vision":null,"context":null}})"},
      // Keys are taken as they stand.
      {R"({"no colon at all":{}," x ":{}})",
       R"(ok {" x ":{"tools":null,"vision":null,"context":null},"no colon at all":{"tools":null,"vision":null,"context":null}})"},
      // A key given twice keeps its later value.
      {R"({"k":{"tools":true},"k":{"vision":true}})",
       R"(ok {"k":{"tools":null,"vision":true,"context":null}})"},
      {"[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {R"("caps")", "invalid type: string \"caps\", expected a map at line 1 column 6"},
      {"null", "invalid type: null, expected a map at line 1 column 4"},
      {R"({"k":{"context":-1}})", "invalid value: integer `-1`, expected u64 at line 1 column 18"},
      {R"({"k":null})", "invalid type: null, expected struct ModelCaps at line 1 column 9"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{}\n", "ok {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = tolvar::records::parse_learned_caps(c.text);
    // The "ok " prefix keeps a map that was read from being mistaken for an error text, and lets
    // one comparison serve both outcomes.
    EXPECT_EQ(read ? "ok " + tolvar::records::write_learned_caps(*read) : read.error().text(), c.result);
  }
}

TEST(LearnedCaps, WritesEveryMemberAndReadsItBack) {
  LearnedCapsMap caps;
  EXPECT_EQ(tolvar::records::write_learned_caps(caps), "{}");
  // These values are given by position as tools, vision, context. The first two have the same
  // type, so swapping those members in the struct would still compile and change what is meant
  // here.
  caps["openrouter:b"] = ModelCaps{false, std::nullopt, std::nullopt};
  caps["openai:a"] = ModelCaps{std::nullopt, true, 8192};
  const std::string text = tolvar::records::write_learned_caps(caps);
  // The entry inserted second comes out first, because "openai:a" sorts before "openrouter:b".
  EXPECT_EQ(text, R"({"openai:a":{"tools":null,"vision":true,"context":8192},)"
                  R"("openrouter:b":{"tools":false,"vision":null,"context":null}})");
  EXPECT_THAT(tolvar::records::parse_learned_caps(text), IsOkAndHolds(caps));
}
