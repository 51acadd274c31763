// Usage events: the UsageStore operations, the totals statement and the daily costs.

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/local_store.h"
#include "storage/usage_totals_query.h"
#include "testing/matchers.h"
#include "testing/test_database.h"

namespace storage = tolvar::storage;
using storage::UsageEvent;
using storage::UsageFilter;
using tolvar::base::time::UtcInstant;
using tolvar::records::CostSource;
using tolvar::records::DailyCost;
using tolvar::records::NormalizedUsage;
using tolvar::records::ProviderId;
using tolvar::records::UsageTotals;
using tolvar::testing::HasError;
using tolvar::testing::IsOkAndHolds;
using tolvar::testing::Rows;
using tolvar::testing::StoreFixture;
using namespace std::chrono_literals;

namespace {

// Midnight UTC, which is 1772323200000 in Unix milliseconds; the expected timestamps below are
// offsets from it.
const UtcInstant kDay = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1};

// Builds an event with fixed token counts, so a total over n events is simply n times each figure.
// Tests vary only the id, time, cost, source, session and run, and change other members
// afterwards.
UsageEvent event(std::string id, UtcInstant ts, std::optional<double> cost, CostSource source,
                 std::string session = "s1", std::string run = "r1") {
  return UsageEvent{.id = std::move(id),
                    .ts = ts,
                    .session_id = std::move(session),
                    .run_id = std::move(run),
                    .message_id = std::nullopt,
                    .provider = ProviderId::OpenAI,
                    .model_requested = "gpt",
                    .model_actual = "gpt-1",
                    .usage = NormalizedUsage{.input_tokens = 100,
                                             .cached_input_tokens = 10,
                                             .cache_write_5m_tokens = 1,
                                             .cache_write_1h_tokens = 2,
                                             .output_tokens = 50,
                                             .reasoning_tokens = 5,
                                             .image_count = 1,
                                             .cost_usd = cost,
                                             .cost_source = source},
                    .fallback_reason = std::nullopt};
}

TEST(UsageTotalsQuery, AppendsOneNumberedConditionPerPresentMember) {
  const std::string base(storage::kUsageTotalsBase);
  EXPECT_EQ(storage::build_usage_totals_query({}), (storage::UsageTotalsQuery{.sql = base, .params = {}}));
  // Absent members use up no number: provider is the sixth possible condition but becomes ?2 here
  // because only run_id comes before it. The provider is bound by its stored name, "anthropic".
  EXPECT_EQ(storage::build_usage_totals_query(UsageFilter{.run_id = "r1", .provider = ProviderId::Anthropic}),
            (storage::UsageTotalsQuery{.sql = base + " AND run_id = ?1 AND provider = ?2",
                                       .params = {std::string("r1"), std::string("anthropic")}}));
  // Bounds are cut down to whole milliseconds: 1500 microseconds after midnight becomes ...200001,
  // and one second after becomes ...201000.
  EXPECT_EQ(storage::build_usage_totals_query(UsageFilter{
                .session_id = "s", .message_id = "m", .since = kDay + 1500us, .until = kDay + 1s}),
            (storage::UsageTotalsQuery{
                .sql = base + " AND session_id = ?1 AND message_id = ?2 AND ts_ms >= ?3 AND ts_ms < ?4",
                .params = {std::string("s"), std::string("m"), std::int64_t{1772323200001},
                           std::int64_t{1772323201000}}}));
}

class UsageEventsTest : public StoreFixture {
 protected:
  // A failed ASSERT_TRUE leaves only this helper, not the test that called it, so the test carries
  // on after the failure is recorded.
  void insert(const UsageEvent& e) {
    auto inserted = store->insert_usage_event(e);
    ASSERT_TRUE(inserted) << inserted.error();
  }
};

TEST_F(UsageEventsTest, StoresEveryColumn) {
  // The extra nanosecond tells the two time columns apart. The text keeps it as .250000001, while
  // ts_ms drops it and holds 1772355600250, nine hours and 250 ms after midnight.
  UsageEvent e = event("u1", kDay + 9h + 250ms + 1ns, 0.125, CostSource::Computed);
  e.message_id = "m1";
  e.fallback_reason = "rate limited";
  // SQLite integers are signed 64-bit, so the largest unsigned count is stored with the same bits
  // and reads back as -1.
  e.usage.input_tokens = std::numeric_limits<std::uint64_t>::max();
  insert(e);
  EXPECT_EQ(
      raw->query("SELECT * FROM usage_events"),
      (Rows{{"u1", "2026-03-01T09:00:00.250000001+00:00", "1772355600250", "s1", "r1", "m1", "openai", "gpt",
             "gpt-1", "-1", "10", "1", "2", "50", "5", "1", "0.125", "computed", "rate limited"}}));
  // An event with an id already stored replaces the row.
  UsageEvent again = event("u1", kDay, std::nullopt, CostSource::Unknown);
  insert(again);
  // The query has no WHERE clause, so a single expected row proves the first one is gone. The NULL
  // message_id shows that the whole row was replaced, with nothing carried over from the earlier
  // event.
  EXPECT_EQ(raw->query("SELECT ts, cost_usd, cost_source, message_id FROM usage_events"),
            (Rows{{"2026-03-01T00:00:00+00:00", "NULL", "unknown", "NULL"}}));
}

TEST_F(UsageEventsTest, TotalsSumTheSelectedRows) {
  // Over an empty table the sums must come out as zeros, not as NULLs that fail to read.
  EXPECT_THAT(store->query_usage_totals({}), IsOkAndHolds(UsageTotals{}));
  // The four events give known costs of 0.5, 0.25 and 1.0, together 1.75. Event b has no cost, so
  // it adds to the calls and to the unknown count but not to the sum.
  insert(event("a", kDay + 1h, 0.5, CostSource::ProviderReported, "s1", "r1"));
  insert(event("b", kDay + 2h, std::nullopt, CostSource::Unknown, "s1", "r2"));
  insert(event("c", kDay + 3h, 0.25, CostSource::Free, "s2", "r3"));
  insert(event("d", kDay + 4h, 1.0, CostSource::Estimated, "s2", "r3"));

  struct Case {
    std::string_view name;
    UsageFilter filter;
    std::uint64_t calls;
    double cost;
    bool has_estimates;
    std::uint64_t unknown;
  };
  // In the window case, b at two hours lies on the lower bound and counts, while d at four hours
  // lies on the upper bound and does not. That leaves b and c: two calls, a cost of 0.25, and no
  // estimate, since d was the estimated one.
  const Case cases[] = {
      {"all", {}, 4, 1.75, true, 1},
      {"session s1", {.session_id = "s1"}, 2, 0.5, false, 1},
      {"run r3", {.run_id = "r3"}, 2, 1.25, true, 0},
      // since is included, until excluded
      {"window", {.since = kDay + 2h, .until = kDay + 4h}, 2, 0.25, false, 1},
      {"provider", {.provider = ProviderId::OpenAI}, 4, 1.75, true, 1},
      {"other provider", {.provider = ProviderId::Ollama}, 0, 0.0, false, 0},
      {"no message", {.message_id = "m"}, 0, 0.0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto totals = store->query_usage_totals(c.filter);
    ASSERT_TRUE(totals) << totals.error();
    EXPECT_EQ(totals->calls, c.calls);
    EXPECT_EQ(totals->input_tokens, 100 * c.calls);
    EXPECT_EQ(totals->cached_input_tokens, 10 * c.calls);
    // Both cache write counts go into one total: 1 for five minutes plus 2 for one hour makes 3
    // per call.
    EXPECT_EQ(totals->cache_write_tokens, 3 * c.calls);
    EXPECT_EQ(totals->output_tokens, 50 * c.calls);
    EXPECT_EQ(totals->reasoning_tokens, 5 * c.calls);
    EXPECT_DOUBLE_EQ(totals->cost_usd, c.cost);
    EXPECT_EQ(totals->has_estimates, c.has_estimates);
    EXPECT_EQ(totals->unknown_cost_calls, c.unknown);
  }
}

TEST_F(UsageEventsTest, RecentOutputTokensNewestFirst) {
  for (int k = 0; k < 3; ++k) {
    // The events are one second apart, so their order is settled by time. Their outputs are 10, 11
    // and 12 from oldest to newest.
    UsageEvent e = event("e" + std::to_string(k), kDay + std::chrono::seconds(k), 0.1, CostSource::Computed);
    e.usage.output_tokens = 10 + k;
    insert(e);
  }
  EXPECT_THAT(store->recent_output_tokens(20), IsOkAndHolds(std::vector<std::uint64_t>{12, 11, 10}));
  EXPECT_THAT(store->recent_output_tokens(2), IsOkAndHolds(std::vector<std::uint64_t>{12, 11}));
  // A row whose value is not an integer is left out rather than failing the list.
  raw->query("UPDATE usage_events SET output_tokens = 'x' WHERE id = 'e1'");
  // The damaged row is e1, which held 11, so its neighbours 12 and 10 are still returned in order.
  EXPECT_THAT(store->recent_output_tokens(20), IsOkAndHolds(std::vector<std::uint64_t>{12, 10}));
}

TEST_F(UsageEventsTest, UpdateRewritesTheFiguresButNotTheImageCount) {
  insert(event("u1", kDay, std::nullopt, CostSource::Estimated));
  // Each figure differs from what event() stored, so a column left out of the update would show
  // its old value. The image count of 9 must be ignored, and the stored 1 remains.
  NormalizedUsage reported{.input_tokens = 7,
                           .cached_input_tokens = 6,
                           .cache_write_5m_tokens = 5,
                           .cache_write_1h_tokens = 4,
                           .output_tokens = 3,
                           .reasoning_tokens = 2,
                           .image_count = 9,
                           .cost_usd = 0.03,
                           .cost_source = CostSource::ProviderReported};
  EXPECT_THAT(store->update_usage_event("u1", reported), IsOkAndHolds(true));
  EXPECT_EQ(
      raw->query("SELECT input_tokens, cached_input_tokens, cache_write_5m_tokens, cache_write_1h_tokens, "
                 "output_tokens, reasoning_tokens, image_count, cost_usd, cost_source FROM usage_events"),
      (Rows{{"7", "6", "5", "4", "3", "2", "1", "0.03", "provider_reported"}}));
  // An id that matches no row is a successful call that answers false, so callers must check the
  // value as well as the error.
  EXPECT_THAT(store->update_usage_event("nope", reported), IsOkAndHolds(false));
}

TEST_F(UsageEventsTest, DailyCostsGroupByUtcDay) {
  // These two events are 200 ms apart but fall on either side of midnight UTC, so they must land
  // in different days.
  insert(event("late", kDay - 100ms, 0.5, CostSource::Computed));    // 2026-02-28T23:59:59.900
  insert(event("early", kDay + 100ms, 0.25, CostSource::Computed));  // 2026-03-01T00:00:00.100
  insert(event("free", kDay + 1h, std::nullopt, CostSource::Unknown));
  insert(event("old", kDay - 48h, 9.0, CostSource::Computed));
  insert(event("unpriced", kDay + 24h, std::nullopt, CostSource::Unknown));
  // The event 48 hours earlier is before the bound and is left out. March 1 counts two calls
  // although only one has a cost, and March 2 still appears with a cost of 0.0 because its only
  // call has no price.
  EXPECT_THAT(store->query_daily_costs(kDay - 1s),
              IsOkAndHolds(std::vector<DailyCost>{
                  {"2026-02-28", 0.5, 1}, {"2026-03-01", 0.25, 2}, {"2026-03-02", 0.0, 1}}));
  // The bound cuts at the exact instant.
  EXPECT_THAT(store->query_daily_costs(kDay + 100ms),
              IsOkAndHolds(std::vector<DailyCost>{{"2026-03-01", 0.25, 2}, {"2026-03-02", 0.0, 1}}));
}

TEST_F(UsageEventsTest, FailuresAreBareTextsExceptForTheTotals) {
  // Without the table no statement can be prepared, so every operation fails before it reads or
  // writes a row.
  raw->query("DROP TABLE usage_events");
  EXPECT_THAT(store->insert_usage_event(event("u", kDay, 0.1, CostSource::Computed)),
              HasError("no such table: usage_events"));
  EXPECT_THAT(store->recent_output_tokens(20), HasError("no such table: usage_events"));
  EXPECT_THAT(store->update_usage_event("u", NormalizedUsage{}), HasError("no such table: usage_events"));
  // The totals keep the "sqlite: " prefix that the other three UsageStore operations leave out.
  EXPECT_THAT(store->query_usage_totals({}), HasError("sqlite: no such table: usage_events"));
  // The daily costs are not part of UsageStore and return a StorageError, whose text() adds the
  // prefix.
  auto days = store->query_daily_costs(kDay);
  ASSERT_FALSE(days);
  EXPECT_EQ(days.error().text(), "sqlite: no such table: usage_events");
}

TEST_F(UsageEventsTest, TheStoreIsAUsageStore) {
  // Going through the base reference checks that the interface reaches the store's own operations;
  // the 50 is the output count set by event().
  storage::UsageStore& usage = *store;
  ASSERT_TRUE(usage.insert_usage_event(event("u1", kDay, 0.5, CostSource::Computed)));
  EXPECT_THAT(usage.recent_output_tokens(1), IsOkAndHolds(std::vector<std::uint64_t>{50}));
}

}  // namespace
