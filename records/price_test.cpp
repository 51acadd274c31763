/*
 * Pins the JSON form of price tiers, model prices and model listings. Each record is built,
 * written and compared with exact text, so member order and the choice between null and a missing
 * key both count. Tiers and prices are also read back from stored text, including input that must
 * be refused with a set message and column.
 */
#include "records/price.h"

#include <string>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "testing/json_texts.h"
#include "testing/matchers.h"

namespace json = tolvar::base::json;
using tolvar::records::ModelListing;
using tolvar::records::ModelPrice;
using tolvar::records::PriceTier;
using tolvar::records::ProviderId;
using tolvar::testing::IsOkAndHolds;

namespace {

using tolvar::testing::stored_text;

TEST(PriceTier, LeavesOutOnlyTheTimeWindowWhenAbsent) {
  // A whole double keeps its decimal point, so 10 is written as 10.0. With no window set, the two
  // utc keys vanish while the other absent members stay as null.
  EXPECT_EQ(json::to_json(PriceTier{.in = 2.5, .out = 10}),
            R"({"min_prompt_tokens":null,"in":2.5,"out":10.0,"cached_in":null,"cache_write_5m":null})");
  EXPECT_EQ(json::to_json(PriceTier{
                .min_prompt_tokens = 200000, .utc_start = "22:00", .utc_end = "06:00", .cached_in = 0.3}),
            R"({"min_prompt_tokens":200000,"utc_start":"22:00","utc_end":"06:00","in":null,"out":null,)"
            R"("cached_in":0.3,"cache_write_5m":null})");
  // Every member is optional on reading; a missing one and null are both absent.
  EXPECT_THAT(json::from_stored<PriceTier>("{}"), IsOkAndHolds(PriceTier{}));
  // The null and the unknown key "extra" leave no trace: the result equals a tier with only its
  // window start set.
  EXPECT_THAT(json::from_stored<PriceTier>(R"({"in":null,"utc_start":"01:00","extra":1})"),
              IsOkAndHolds(PriceTier{.utc_start = "01:00"}));
}

TEST(ModelPrice, WritesEveryFieldAndReadsWithItsDefaults) {
  ModelPrice plain{.in = 0.15, .out = 0.6};
  EXPECT_EQ(json::to_json(plain),
            R"({"in":0.15,"out":0.6,"cached_in":null,"cache_write_5m":null,"cache_write_1h":null,)"
            R"("cache_read_ratio":null,"per_image":null,"per_request":null,"tiers":[],"context":null,)"
            R"("max_out":null,"tools":null,"vision":null})");
  // Missing and null optional members are absent; missing and null tiers are none.
  for (std::string_view input :
       {R"({"in":0.15,"out":0.6})", R"({"out":0.6,"in":0.15,"tiers":null,"tools":null})"}) {
    SCOPED_TRACE(input);
    EXPECT_THAT(json::from_stored<ModelPrice>(input), IsOkAndHolds(plain));
  }
  struct Case {
    std::string_view input;
    std::string_view result;
  };
  // For accepted input the expected text is "ok " and the record written out again, so the integer
  // 3 comes back as 3.0 and the tier gains its null members. For refused input it is the error
  // text alone. Columns count from 1: the missing `in` is reported at the closing brace (9), the
  // duplicate at the end of the second key (20), the bad integer at its last digit (28) and the
  // wrong type at the colon before the map (24).
  const Case cases[] = {
      {R"({"in":3,"out":15,"tiers":[{"min_prompt_tokens":200000,"in":6}],"context":1000000,"vision":true})",
       R"(ok {"in":3.0,"out":15.0,"cached_in":null,"cache_write_5m":null,"cache_write_1h":null,)"
       R"("cache_read_ratio":null,"per_image":null,"per_request":null,"tiers":[{"min_prompt_tokens":200000,)"
       R"("in":6.0,"out":null,"cached_in":null,"cache_write_5m":null}],"context":1000000,"max_out":null,)"
       R"("tools":null,"vision":true})"},
      {R"({"out":1})", "missing field `in` at line 1 column 9"},
      {R"({"in":1,"out":1,"in":2})", "duplicate field `in` at line 1 column 20"},
      {R"({"in":1,"out":1,"context":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 28"},
      {R"({"in":1,"out":1,"tiers":{}})", "invalid type: map, expected a sequence at line 1 column 24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(stored_text<ModelPrice>(c.input), c.result);
  }
}

TEST(ModelListing, WritesProviderModelPriceAndSource) {
  // Setting tools shows that a member of the nested price reaches the output, between the nulls of
  // its unset neighbours.
  ModelListing listing{.provider = ProviderId::OpenAI,
                       .model = "gpt-x",
                       .price = {.in = 1.25, .out = 10, .tools = true},
                       .source = "static"};
  EXPECT_EQ(json::to_json(listing),
            R"({"provider":"openai","model":"gpt-x","price":{"in":1.25,"out":10.0,"cached_in":null,)"
            R"("cache_write_5m":null,"cache_write_1h":null,"cache_read_ratio":null,"per_image":null,)"
            R"("per_request":null,"tiers":[],"context":null,"max_out":null,"tools":true,"vision":null},)"
            R"("source":"static"})");
}

}  // namespace
