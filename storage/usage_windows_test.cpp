// The running usage totals: the windows the store keeps for session and time filters answer exactly
// what the plain totals statement answers, whatever happens to the rows in between.

#include "storage/usage_windows.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/local_store.h"
#include "storage/schema.h"
#include "testing/matchers.h"
#include "testing/plain_usage_totals.h"
#include "testing/test_database.h"

namespace storage = tolvar::storage;
using storage::UsageEvent;
using storage::UsageFilter;
using storage::UsageWindow;
using tolvar::base::time::UtcInstant;
using tolvar::records::CostSource;
using tolvar::records::NormalizedUsage;
using tolvar::records::ProviderId;
using tolvar::records::UsageTotals;
using tolvar::testing::plain_usage_totals;
using tolvar::testing::RawDatabase;
using tolvar::testing::Rows;
using tolvar::testing::StoreFixture;
using tolvar::testing::TempFolder;
using namespace std::chrono_literals;

namespace {

// Midnight UTC on 1 March 2026, which is 1772323200000 in Unix milliseconds. The literals further
// down are counted from it: 1772326800000 is one hour later and 1772337600000 four hours later.
const UtcInstant kMarch = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1};

TEST(UsageWindowOf, KeepsSessionAndTimeWindowsOnly) {
  struct Case {
    std::string_view name;
    UsageFilter filter;
    std::optional<UsageWindow> window;
  };
  // The lower bound of 1500 microseconds past kMarch gives ...001, because unix_millis drops the
  // half millisecond. A filter gets a window when exactly one of session and since is set, so
  // "everything" (neither) and "session and since" (both) give nullopt, and a run, a message or an
  // upper bound rules a window out whatever else is set.
  const Case cases[] = {
      {"session", {.session_id = "s"}, UsageWindow{.session_id = "s"}},
      {"since", {.since = kMarch + 1500us}, UsageWindow{.since_ms = 1772323200001}},
      {"since for a provider",
       {.since = kMarch, .provider = ProviderId::Gemini},
       UsageWindow{.since_ms = 1772323200000, .provider = "gemini"}},
      {"session for a provider",
       {.session_id = "s", .provider = ProviderId::Ollama},
       UsageWindow{.session_id = "s", .provider = "ollama"}},
      // A run's or a message's rows are few: they are summed each time.
      {"run", {.run_id = "r"}, std::nullopt},
      {"message", {.message_id = "m"}, std::nullopt},
      {"everything", {}, std::nullopt},
      {"provider alone", {.provider = ProviderId::OpenAI}, std::nullopt},
      {"until", {.since = kMarch, .until = kMarch + 1h}, std::nullopt},
      {"session and since", {.session_id = "s", .since = kMarch}, std::nullopt},
      {"session and run", {.session_id = "s", .run_id = "r"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(storage::usage_window_of(c.filter), c.window);
  }
}

class UsageWindowsTest : public StoreFixture {
 public:
  // Events differ in id, time, cost, provider and session; the token counts are the same for all,
  // so a row adds 100 input tokens and 1 + 2 = 3 cache write tokens to the totals.
  UsageEvent event(std::string id, UtcInstant ts, std::optional<double> cost,
                   ProviderId provider = ProviderId::OpenAI, std::string session = "s1") {
    return UsageEvent{.id = std::move(id),
                      .ts = ts,
                      .session_id = std::move(session),
                      .run_id = "r1",
                      .provider = provider,
                      .model_requested = "m",
                      .model_actual = "m",
                      .usage = NormalizedUsage{.input_tokens = 100,
                                               .cached_input_tokens = 10,
                                               .cache_write_5m_tokens = 1,
                                               .cache_write_1h_tokens = 2,
                                               .output_tokens = 50,
                                               .reasoning_tokens = 5,
                                               .cost_usd = cost,
                                               .cost_source = CostSource::Computed}};
  }
  // ASSERT_TRUE returns from this helper alone, so after a failed insert the calling test is
  // marked failed but runs on.
  void insert(const UsageEvent& e) {
    auto inserted = store->insert_usage_event(e);
    ASSERT_TRUE(inserted) << inserted.error();
  }
  void reconcile(std::string_view id, const NormalizedUsage& usage) {
    auto updated = store->update_usage_event(id, usage);
    ASSERT_TRUE(updated) << updated.error();
  }
  /// Changes the rows behind the store's back.
  void sql(std::string_view text) { raw->query(text); }

 protected:
  /// The store's totals, checked against the plain statement's.
  UsageTotals checked_totals(const UsageFilter& filter) {
    // The store is asked first, which makes the window or reads the kept one; the plain sums are
    // then read through the database file. EXPECT_EQ compares the cost without a tolerance, so a
    // sum added up in another order can fail here.
    auto totals = store->query_usage_totals(filter);
    auto plain = plain_usage_totals(database_path(), filter);
    EXPECT_TRUE(totals && plain);
    if (!totals || !plain) return {};
    EXPECT_EQ(*totals, *plain);
    return *totals;
  }
  // Looks at the first matching row, so a condition such as "1=1" is meaningful just while the
  // table holds a single window. It reads the table directly, since asking the store would make a
  // dropped window again.
  std::string kept_calls(std::string_view where) {
    Rows rows = raw->query(fmt::format("SELECT calls FROM usage_windows WHERE {}", where));
    return rows.empty() ? "none" : rows[0][0];
  }
};

TEST_F(UsageWindowsTest, AWindowIsKeptAdvancedOrDroppedAsItsRowsChange) {
  // Each case starts from three rows (at 1 h, 2 h and 3 h, s1, openai), asks for its filter (which
  // makes the window), makes its change and looks at the window; the totals always equal the plain
  // statement's, also when the window had to be made again.
  struct Case {
    std::string_view name;
    UsageFilter filter;
    std::function<void(UsageWindowsTest&)> change;
    std::string_view calls;  // the window's count after the change, or "none" when it was dropped
  };
  const UsageFilter month{.since = kMarch};
  // A running sum can take a new row only at its end, since floating-point addition depends on
  // order: 0.1 + 0.2 + 0.3 and 0.3 + 0.2 + 0.1 differ in the last bit. A time window is ordered by
  // ts_ms and then rowid, so a row at 90 min falls between the first two and the window is
  // dropped, while one at exactly 3 h wins the tie by its larger rowid. A session window is
  // ordered by rowid alone, so a row dated a day earlier still comes last.
  const Case cases[] = {
      {"a later row is added", month, [](auto& t) { t.insert(t.event("n", kMarch + 4h, 0.1)); }, "4"},
      {"a row at the same millisecond comes after", month,
       [](auto& t) { t.insert(t.event("n", kMarch + 3h, 0.1)); }, "4"},
      {"a row without a cost counts", month,
       [](auto& t) { t.insert(t.event("n", kMarch + 4h, std::nullopt)); }, "4"},
      {"an earlier row would change the order of the sum", month,
       [](auto& t) { t.insert(t.event("n", kMarch + 90min, 0.1)); }, "none"},
      {"a row before the window leaves it", month, [](auto& t) { t.insert(t.event("n", kMarch - 1ms, 0.1)); },
       "3"},
      {"a row of another provider leaves a provider's window",
       {.since = kMarch, .provider = ProviderId::OpenAI},
       [](auto& t) { t.insert(t.event("n", kMarch + 4h, 0.1, ProviderId::Anthropic)); },
       "3"},
      {"a row of another session leaves a session's window",
       {.session_id = "s1"},
       [](auto& t) { t.insert(t.event("n", kMarch + 4h, 0.1, ProviderId::OpenAI, "s2")); },
       "3"},
      {"a session window follows the row order, not the time",
       {.session_id = "s1"},
       [](auto& t) { t.insert(t.event("n", kMarch - 24h, 0.1)); },
       "4"},
      {"a reconciled cost", month,
       [](auto& t) {
         // The row lies in the middle of the sum, and taking 0.2 out and adding 0.7 at the end
         // would not surely give the bits of a fresh sum, so the window has to go.
         t.reconcile("b", NormalizedUsage{.cost_usd = 0.7, .cost_source = CostSource::ProviderReported});
       },
       "none"},
      {"a reconciled row of another session",
       {.session_id = "s2"},
       [](auto& t) { t.reconcile("b", NormalizedUsage{.cost_usd = 0.7}); },
       "0"},
      {"a replaced row", month, [](auto& t) { t.insert(t.event("a", kMarch + 5h, 0.3)); }, "none"},
      {"a deleted row", month, [](auto& t) { t.sql("DELETE FROM usage_events WHERE id = 'c'"); }, "none"},
      {"a row written by another program", month,
       [](auto& t) {
         // This insert goes through the raw connection and not the store, yet the window must
         // advance, because the triggers belong to the database. The time is kMarch + 4 h, after
         // the last row, so the count goes from 3 to 4.
         t.sql(
             "INSERT INTO usage_events VALUES ('x', 't', 1772337600000, 's1', 'r1', NULL, 'openai', 'm', "
             "'m', "
             "1, 2, 3, 4, 5, 6, 0, 0.5, 'estimated', NULL)");
       },
       "4"},
      {"a cost that makes the sum infinite", month,
       [](auto& t) {
         // The first huge cost leaves the sum finite, as 0.6 is lost in rounding beside it; the
         // second takes it to infinity. The query after the change is still answered, but
         // sum_afresh finds the result not keepable.
         t.insert(t.event("n", kMarch + 4h, std::numeric_limits<double>::max()));
         t.insert(t.event("n2", kMarch + 5h, std::numeric_limits<double>::max()));
       },
       "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Windows of the case before would otherwise be counted by kept_calls("1=1") below.
    raw->query("DELETE FROM usage_windows; DELETE FROM usage_events");
    insert(event("a", kMarch + 1h, 0.1));
    insert(event("b", kMarch + 2h, 0.2));
    insert(event("c", kMarch + 3h, 0.3));
    // Makes the window, with a count of 3, or of 0 for session s2: a window without rows is kept
    // as well.
    checked_totals(c.filter);
    c.change(*this);
    // This has to come before the second query, which would make a dropped window again and hide
    // that it was dropped.
    EXPECT_EQ(kept_calls("1=1"), c.calls);
    checked_totals(c.filter);
  }
}

TEST_F(UsageWindowsTest, TokenSumsPastSixtyFourBitsFailAsThePlainSumDoes) {
  UsageEvent big = event("a", kMarch + 1h, 0.1);
  // One row of 2^62 tokens fits a signed 64-bit sum, but two make 2^63, one more than the largest
  // value. The query after the first insert makes a window, so that the overflow happens in a
  // running sum; the later inserts must succeed all the same.
  big.usage.input_tokens = std::uint64_t{1} << 62;
  insert(big);
  ASSERT_TRUE(store->query_usage_totals({.since = kMarch}));
  big.id = "b";
  insert(big);
  big.id = "c";
  insert(big);
  // The window was dropped at the overflow; the plain statement's own failure is the answer.
  EXPECT_EQ(kept_calls("1=1"), "none");
  EXPECT_THAT(store->query_usage_totals({.since = kMarch}),
              tolvar::testing::HasError("sqlite: integer overflow"));
  EXPECT_FALSE(plain_usage_totals(database_path(), {.since = kMarch}));
}

TEST_F(UsageWindowsTest, TotalsMatchThePlainSumsOnSeededData) {
  // Rows with arbitrary costs (so that the order of the additions shows in the last bits), mostly in
  // time order with some late ones, some replaced, some reconciled; after every batch each filter is
  // asked for and compared bit for bit with the plain statement.
  std::mt19937_64 random(20260301);
  // The standard leaves this distribution's algorithm open, so the costs may differ between
  // standard libraries despite the fixed seed. The checks don't depend on them, as they compare
  // two sums over the same rows.
  std::uniform_real_distribution<double> cost(0.0, 0.05);
  const ProviderId providers[] = {ProviderId::OpenRouter, ProviderId::OpenAI, ProviderId::Anthropic};
  const std::string sessions[] = {"s1", "s2", "s3"};
  std::vector<UsageFilter> filters;
  // The first bound lies before every row, and the others are reached as the clock advances by
  // about 40 minutes a batch, so some windows start out empty. Four bounds and three sessions,
  // each with and without a provider, make 14 filters, well under kMaxUsageWindows, so none ages
  // out.
  for (UtcInstant since : {kMarch - 30 * 24h, kMarch + 4h, kMarch + 5h + 30min, kMarch + 13h + 45min}) {
    filters.push_back({.since = since});
    filters.push_back({.since = since, .provider = ProviderId::OpenAI});
  }
  for (const std::string& session : sessions) {
    filters.push_back({.session_id = session});
    filters.push_back({.session_id = session, .provider = ProviderId::Anthropic});
  }

  UtcInstant clock = kMarch;
  int next_id = 0;
  for (int batch = 0; batch < 25; ++batch) {
    for (int k = 0; k < 40; ++k) {
      clock += std::chrono::milliseconds(random() % 120'000);
      // About one row in twenty is dated up to an hour back while the clock itself stays put; such
      // a row can land inside a window that is already summed and force it to be made again.
      UtcInstant ts = random() % 20 == 0 ? clock - std::chrono::milliseconds(random() % 3'600'000) : clock;
      std::optional<double> c = random() % 10 == 0 ? std::nullopt : std::optional<double>(cost(random));
      UsageEvent e =
          event(fmt::format("u{}", next_id++), ts, c, providers[random() % 3], sessions[random() % 3]);
      e.usage.input_tokens = random() % 100'000;
      e.usage.cost_source = random() % 2 ? CostSource::Computed : CostSource::ProviderReported;
      // next_id was incremented above, so the divisor is at least 1 even for the first event.
      if (random() % 50 == 0) e.id = fmt::format("u{}", random() % next_id);  // replaces a row
      insert(e);
      if (random() % 40 == 0) {
        ASSERT_TRUE(store->update_usage_event(
            fmt::format("u{}", random() % next_id),
            NormalizedUsage{
                .input_tokens = 1, .cost_usd = cost(random), .cost_source = CostSource::ProviderReported}));
      }
    }
    for (const UsageFilter& filter : filters) {
      SCOPED_TRACE(fmt::format("batch {} since {} session {}", batch, filter.since.has_value(),
                               filter.session_id.value_or("-")));
      checked_totals(filter);
    }
  }
  // Rows in time order keep every window: the triggers advance them all, and each still answers the
  // plain sums.
  const std::string windows = raw->value("SELECT COUNT(*) FROM usage_windows");
  // The last round of queries has just asked for all the filters, so each must have its window
  // now, whether it was advanced or made again.
  EXPECT_EQ(windows, std::to_string(filters.size()));
  // No query runs in this loop, so a window dropped here would stay missing from the count below.
  // The clock is not behind any row, and each step moves it a minute on, so the new rows come last
  // in both orders.
  for (int k = 0; k < 40; ++k) {
    clock += 1min;
    insert(event(fmt::format("u{}", next_id++), clock, cost(random), providers[k % 3], sessions[k % 3]));
  }
  EXPECT_EQ(raw->value("SELECT COUNT(*) FROM usage_windows"), windows);
  // Each event belongs to exactly one of the three sessions, so the counts of the session windows
  // without a provider add up to the number of rows.
  EXPECT_EQ(raw->value("SELECT SUM(calls) FROM usage_windows WHERE since_ms IS NULL AND provider IS NULL"),
            raw->value("SELECT COUNT(*) FROM usage_events"));
  for (const UsageFilter& filter : filters)
    checked_totals(filter);
}

TEST_F(UsageWindowsTest, WindowsOutliveTheConnection) {
  insert(event("a", kMarch + 1h, 0.1));
  checked_totals({.since = kMarch});
  // Closes the first connection before the file is opened again. The insert comes before any query
  // on the new one, so a count of 2 shows that the stored window was advanced, not summed afresh.
  store.reset();
  auto reopened = storage::open_store(database_path());
  ASSERT_TRUE(reopened);
  store = std::move(*reopened);
  insert(event("b", kMarch + 2h, 0.2));
  EXPECT_EQ(kept_calls("since_ms IS NOT NULL"), "2");
  EXPECT_EQ(checked_totals({.since = kMarch}).calls, 2u);
}

TEST_F(UsageWindowsTest, TheOldestWindowsAgeOut) {
  insert(event("a", kMarch + 1h, 0.1));
  // With k running from 0 to 64 inclusive this makes 65 windows, one more than is kept. The one
  // for k = 0 is the oldest and goes, which leaves 1 as the smallest offset below.
  for (int k = 0; k <= storage::kMaxUsageWindows; ++k)
    checked_totals({.since = kMarch + std::chrono::milliseconds(k)});
  EXPECT_EQ(raw->value("SELECT COUNT(*) FROM usage_windows"), std::to_string(storage::kMaxUsageWindows));
  EXPECT_EQ(raw->value("SELECT MIN(since_ms) - 1772323200000 FROM usage_windows"), "1");
}

TEST_F(UsageWindowsTest, AnUnreadableWindowIsMadeAgain) {
  insert(event("a", kMarch + 1h, 0.1));
  checked_totals({.since = kMarch});
  // A NULL cost makes totals_at fail, so kept_totals reports no window and the sums are read
  // again. The count of 99 would give it away if the damaged row were used or left in place.
  raw->query("UPDATE usage_windows SET cost_usd = NULL, calls = 99");
  EXPECT_EQ(checked_totals({.since = kMarch}).calls, 1u);
  EXPECT_EQ(kept_calls("1=1"), "1");
}

TEST(UsageWindowsMigration, AVersionOneDatabaseGainsTheWindowsAndKeepsItsRows) {
  TempFolder folder;
  const auto path = folder.path() / "tolvar-agent.db";
  {
    // The block closes this connection before open_store brings the file to version 2.
    RawDatabase old(path);
    old.query(storage::kSchemaVersion1);
    old.query("PRAGMA user_version = 1");
    old.query(
        "INSERT INTO usage_events VALUES ('a', 't', 1772326800000, 's1', 'r1', 'm1', 'openai', 'm', 'm', "
        "1, 2, 3, 4, 5, 6, 0, 0.25, 'computed', NULL)");
  }
  auto store = storage::open_store(path);
  ASSERT_TRUE(store) << store.error().text();
  RawDatabase raw(path);
  EXPECT_EQ(raw.value("PRAGMA user_version"), "2");
  auto totals = (*store)->query_usage_totals({.since = kMarch});
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->calls, 1u);
  // 0.25 has an exact binary form, so plain equality holds.
  EXPECT_EQ(totals->cost_usd, 0.25);
  EXPECT_EQ(raw.value("SELECT calls FROM usage_windows"), "1");
}

}  // namespace
