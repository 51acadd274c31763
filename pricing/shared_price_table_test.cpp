#include "pricing/shared_price_table.h"

#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/time/rfc3339.h"
#include "pricing/cost.h"
#include "testing/instants.h"

namespace pricing = tolvar::pricing;
using tolvar::records::ModelInfo;
using tolvar::records::OpenRouterCache;
using tolvar::records::ProviderId;

namespace {

using tolvar::testing::at;

// A catalogue of one model at `usd_per_token` in and out.
OpenRouterCache catalogue(std::string_view fetched_at, std::string id, std::string_view usd_per_token) {
  auto rates =
      tolvar::base::json::parse(fmt::format(R"({{"prompt":"{0}","completion":"{0}"}})", usd_per_token));
  EXPECT_TRUE(rates);
  return OpenRouterCache{
      .fetched_at = at(fetched_at),
      .models = {ModelInfo{.id = std::move(id), .pricing = rates.value_or(tolvar::base::json::Value())}}};
}

// A snapshot is the table as it stood: a refresh swaps in a new table and leaves the old one whole.
TEST(SharedPriceTable, ARefreshLeavesSnapshotsTakenBefore) {
  pricing::SharedPriceTable shared(pricing::load_static_prices());
  std::shared_ptr<const pricing::PriceTable> before = shared.snapshot();
  EXPECT_TRUE(before->openrouter.empty());
  EXPECT_EQ(shared.snapshot(), before);  // nothing copied while nothing changes

  shared.set_openrouter_catalog(catalogue("2026-05-01T10:00:00Z", "v/m", "0.000001"));
  std::shared_ptr<const pricing::PriceTable> after = shared.snapshot();
  EXPECT_TRUE(before->openrouter.empty());
  EXPECT_EQ(before->openrouter_fetched_at, std::nullopt);
  EXPECT_DOUBLE_EQ(pricing::projected_cost(*after, ProviderId::OpenRouter, "v/m", 1'000'000, 0, {}), 1.0);
  EXPECT_EQ(after->openrouter_fetched_at, at("2026-05-01T10:00:00Z"));
  // The built-in part goes along unchanged.
  EXPECT_EQ(after->static_table, before->static_table);
}

// Readers on other threads see the old or the new catalogue, each whole, while refreshes swap them.
TEST(SharedPriceTable, ReadersSeeWholeCatalogues) {
  pricing::SharedPriceTable shared(pricing::load_static_prices());
  const OpenRouterCache first = catalogue("2026-05-01T10:00:00Z", "v/first", "0.000001");
  const OpenRouterCache second = catalogue("2026-05-02T10:00:00Z", "v/second", "0.000002");
  std::vector<std::jthread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::shared_ptr<const pricing::PriceTable> table = shared.snapshot();
        if (!table->openrouter_fetched_at) {
          EXPECT_TRUE(table->openrouter.empty());
          continue;
        }
        const bool is_first = *table->openrouter_fetched_at == first.fetched_at;
        ASSERT_EQ(table->openrouter.size(), 1u);
        EXPECT_EQ(table->openrouter.begin()->first, is_first ? "v/first" : "v/second");
      }
    });
  }
  for (int i = 0; i < 100; ++i)
    shared.set_openrouter_catalog(i % 2 == 0 ? first : second);
}

}  // namespace
