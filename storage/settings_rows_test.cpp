// Settings rows and the price-catalog row.

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "records/app_settings.h"
#include "records/model_caps.h"
#include "records/openrouter_cache.h"
#include "storage/local_store.h"
#include "testing/json_texts.h"
#include "testing/matchers.h"
#include "testing/test_database.h"

namespace storage = tolvar::storage;
using tolvar::records::AppSettings;
using tolvar::records::LearnedCapsMap;
using tolvar::records::ModelCaps;
using tolvar::records::ModelInfo;
using tolvar::records::OpenRouterCache;
using tolvar::testing::IsOkAndHolds;
using tolvar::testing::parsed;
using tolvar::testing::Rows;
using tolvar::testing::StoreFixture;
using namespace std::chrono_literals;

namespace {

class SettingsRowsTest : public StoreFixture {};

// A missing row must load as a successful nullopt, for both setting types and for the catalog, and
// not as an error.
TEST_F(SettingsRowsTest, AKeyNeverSavedHasNoValue) {
  EXPECT_THAT(store->load_setting<AppSettings>("app_settings"), IsOkAndHolds(std::optional<AppSettings>()));
  EXPECT_THAT(store->load_setting<LearnedCapsMap>("learned_caps"),
              IsOkAndHolds(std::optional<LearnedCapsMap>()));
  EXPECT_THAT(store->load_price_catalog(), IsOkAndHolds(std::optional<OpenRouterCache>()));
}

TEST_F(SettingsRowsTest, SavingTwiceKeepsOneRowWithTheLaterValue) {
  AppSettings first = AppSettings::defaults("/home/u/TolvarAgent");
  AppSettings second = first;
  // One changed field makes the two values differ, so the checks below can tell which save won.
  second.max_steps = 7;
  ASSERT_TRUE(store->save_setting("app_settings", first));
  ASSERT_TRUE(store->save_setting("app_settings", second));
  EXPECT_EQ(raw->value("SELECT COUNT(*) FROM settings"), "1");
  EXPECT_EQ(raw->value("SELECT json FROM settings"), tolvar::records::write_app_settings(second));
  EXPECT_THAT(store->load_setting<AppSettings>("app_settings"), IsOkAndHolds(std::optional(second)));

  // The unset `vision` must be written as an explicit null and load back as unset, not as false.
  LearnedCapsMap caps{{"openai:gpt", ModelCaps{.tools = true, .vision = std::nullopt, .context = 128000}}};
  ASSERT_TRUE(store->save_setting("learned_caps", caps));
  // The table now holds two rows, so the query has to name the key.
  EXPECT_EQ(raw->value("SELECT json FROM settings WHERE key = 'learned_caps'"),
            R"({"openai:gpt":{"tools":true,"vision":null,"context":128000}})");
  EXPECT_THAT(store->load_setting<LearnedCapsMap>("learned_caps"), IsOkAndHolds(std::optional(caps)));
}

TEST_F(SettingsRowsTest, AnUnreadableValueIsAJsonError) {
  // Written through the raw connection, since save_setting would only store complete JSON. The
  // text `{"providers":` is 13 characters long and stops where a value is due, hence column 13 in
  // the message.
  raw->query("INSERT INTO settings VALUES ('app_settings', '{\"providers\":')");
  auto settings = store->load_setting<AppSettings>("app_settings");
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().text(), "json: EOF while parsing a value at line 1 column 13");
  // Valid JSON of the wrong shape: an array where the map of caps is expected. This must fail too,
  // and not load as an empty map.
  raw->query("INSERT INTO settings VALUES ('learned_caps', '[]')");
  auto caps = store->load_setting<LearnedCapsMap>("learned_caps");
  ASSERT_FALSE(caps);
  EXPECT_THAT(caps.error().text(), ::testing::StartsWith("json: invalid type: sequence, expected a map"));
}

TEST_F(SettingsRowsTest, TheCatalogRowHoldsItsFetchTimeTwice) {
  // The 250 ms show that fractions of a second survive the round trip; they appear as `.250` in
  // both stored forms of the time.
  const OpenRouterCache cache{
      .fetched_at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 9h + 5min + 7s + 250ms,
      .models = {
          ModelInfo{.id = "a/b", .pricing = parsed(R"({"prompt":"0.000001","completion":"0.000002"})")}}};
  ASSERT_TRUE(store->save_price_catalog(cache));
  // The same instant is stored in two spellings: ending in `Z` inside the JSON and in `+00:00` in
  // the column. Unset model fields are written as null, and the pricing keys come out in
  // alphabetical order, though the input has `prompt` first.
  EXPECT_EQ(raw->query("SELECT key, json, fetched_at FROM price_catalog"),
            (Rows{{"openrouter",
                   R"({"fetched_at":"2026-03-01T09:05:07.250Z","models":[{"id":"a/b","name":null,)"
                   R"("context_length":null,"max_output":null,"tools":null,"vision":null,)"
                   R"("pricing":{"completion":"0.000002","prompt":"0.000001"}}]})",
                   "2026-03-01T09:05:07.250+00:00"}}));
  EXPECT_THAT(store->load_price_catalog(), IsOkAndHolds(std::optional(cache)));

  OpenRouterCache later = cache;
  // The fetch time stays the same and only the models go, so the second load proves that the JSON
  // was replaced.
  later.models.clear();
  ASSERT_TRUE(store->save_price_catalog(later));
  EXPECT_EQ(raw->value("SELECT COUNT(*) FROM price_catalog"), "1");
  EXPECT_THAT(store->load_price_catalog(), IsOkAndHolds(std::optional(later)));

  // Well-formed JSON whose date has no time part. Column 26 is the closing quote of the date: 14
  // characters up to the colon, then 12 for the quoted date. The `fetched_at` column keeps its
  // full time, yet the load fails, because the time is read from the JSON.
  raw->query(R"(UPDATE price_catalog SET json = '{"fetched_at":"2026-03-01","models":[]}')");
  auto broken = store->load_price_catalog();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "json: premature end of input at line 1 column 26");
}

}  // namespace
