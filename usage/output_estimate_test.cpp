#include "usage/output_estimate.h"

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/usage_rows.h"

namespace usage = tolvar::usage;
using tolvar::testing::Row;

namespace {

class EstimateOutputTokens : public tolvar::testing::UsageStoreTest {
 protected:
  /// Records one call per count, a minute apart, in the order given (the last is the newest).
  void record_outputs(const std::vector<std::uint64_t>& counts, int first_minute = 0) {
    for (std::size_t i = 0; i < counts.size(); ++i) {
      std::string ts = fmt::format("2026-06-15T10:{:02}:00Z", first_minute + static_cast<int>(i));
      record(Row{.ts = ts, .output_tokens = counts[i]});
    }
  }
};

TEST_F(EstimateOutputTokens, WithoutRowsGivesTheDefaultWithinTheCap) {
  EXPECT_EQ(usage::estimate_output_tokens(*store, 4096), 800u);
  EXPECT_EQ(usage::estimate_output_tokens(*store, 500), 500u);
}

TEST_F(EstimateOutputTokens, SeventyFifthPercentileByNearestRank) {
  // Recorded out of order, so the store's newest-first order is not the sorted order.
  record_outputs({400, 100, 300, 200});
  EXPECT_EQ(usage::estimate_output_tokens(*store, 4096), 300u);
}

TEST_F(EstimateOutputTokens, RankForEachSampleSize) {
  struct Case {
    std::vector<std::uint64_t> counts;
    std::uint64_t estimate;
  };
  const Case cases[] = {
      {{10}, 10},                  // position 0
      {{20, 10}, 20},              // position 1
      {{30, 10, 20}, 30},          // position 2
      {{40, 10, 30, 20}, 30},      // position 2
      {{50, 40, 10, 30, 20}, 40},  // position 3
      {{0}, 1},                    // a zero count becomes 1
      {{0, 0, 0, 7}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counts.size());
    raw->query("DELETE FROM usage_events");
    record_outputs(c.counts);
    EXPECT_EQ(usage::estimate_output_tokens(*store, 4096), c.estimate);
  }
}

TEST_F(EstimateOutputTokens, OnlyTheTwentyNewestCallsCount) {
  std::vector<std::uint64_t> newest;
  for (std::uint64_t count = 20; count >= 1; --count)
    newest.push_back(count);
  // Five older calls that would pull the percentile up if they were counted.
  record_outputs({90000, 90000, 90000, 90000, 90000});
  record_outputs(newest, /*first_minute=*/10);
  EXPECT_EQ(usage::estimate_output_tokens(*store, 4096), 15u);  // position 14 of 1..20
}

TEST_F(EstimateOutputTokens, CapsTheEstimate) {
  record_outputs({9000});
  EXPECT_EQ(usage::estimate_output_tokens(*store, 4096), 4096u);
  EXPECT_EQ(usage::estimate_output_tokens(*store, 0), 0u);
}

TEST_F(EstimateOutputTokens, AStoreFailureGivesTheDefault) {
  record_outputs({100});
  break_usage_table();
  EXPECT_EQ(usage::estimate_output_tokens(*store, 4096), 800u);
  EXPECT_EQ(usage::estimate_output_tokens(*store, 300), 300u);
}

}  // namespace
