#pragma once
// Test support for the usage tests: a real store in a temporary folder (the storage fixture) with a
// short way to record usage rows, and instants written as RFC 3339 texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "records/provider_id.h"
#include "records/usage.h"
#include "testing/instants.h"
#include "testing/test_database.h"

namespace tolvar::testing {

/// One recorded model call; what a test leaves out does not matter to it.
struct Row {
  std::string_view ts = "2026-06-15T12:00:00Z";
  std::optional<double> cost_usd = 0.0;
  records::ProviderId provider = records::ProviderId::OpenAI;
  std::string_view session_id = "session-1";
  std::string_view run_id = "run-1";
  std::optional<std::string_view> message_id = std::nullopt;
  std::uint64_t output_tokens = 0;
  records::CostSource cost_source = records::CostSource::Computed;
  std::uint64_t input_tokens = 0;
};

class UsageStoreTest : public StoreFixture {
 protected:
  void record(const Row& row) {
    records::NormalizedUsage usage{.input_tokens = row.input_tokens,
                                   .output_tokens = row.output_tokens,
                                   .cost_usd = row.cost_usd,
                                   .cost_source = row.cost_source};
    storage::UsageEvent event{
        .id = fmt::format("usage-{}", ++m_rows),
        .ts = at(row.ts),
        .session_id = std::string(row.session_id),
        .run_id = std::string(row.run_id),
        .message_id = row.message_id ? std::optional<std::string>(*row.message_id) : std::nullopt,
        .provider = row.provider,
        .model_requested = "m",
        .model_actual = "m",
        .usage = usage,
    };
    auto inserted = store->insert_usage_event(event);
    ASSERT_TRUE(inserted) << inserted.error();
  }

  /// Makes every usage query fail, as a damaged database would.
  void break_usage_table() { raw->query("DROP TABLE usage_events"); }

 private:
  int m_rows = 0;
};

}  // namespace tolvar::testing
