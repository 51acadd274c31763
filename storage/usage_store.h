#pragma once
// UsageStore: the usage-event side of the store as the agent core and the budget and usage code see
// it: one row per model call, totals over a filter, the recent output sizes, and the later correction of
// a call's figures. Its operations fail with a plain text, not a StorageError.
//
// This header needs no SQLite: code that only uses the interface (and tests with a fake) depends on
// records alone.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/instant.h"
#include "records/provider_id.h"
#include "records/usage.h"
#include "records/usage_summary.h"

namespace tolvar::storage {

/// One model call's usage as the agent core hands it to the store.
struct UsageEvent {
  /// A random version 4 UUID, hyphenated and lower-case.
  std::string id{};
  /// When the agent core recorded the call.
  base::time::UtcInstant ts{};
  std::string session_id{};
  std::string run_id{};
  /// The assistant message the call produced; absent for a call that broke off.
  std::optional<std::string> message_id{};
  records::ProviderId provider = records::ProviderId::OpenRouter;
  std::string model_requested{};
  std::string model_actual{};
  records::NormalizedUsage usage{};
  /// Why this chain entry served the call, as the user sees it.
  std::optional<std::string> fallback_reason{};

  bool operator==(const UsageEvent&) const = default;
};

/// The rows a total covers; every member is optional and an absent one selects everything.
struct UsageFilter {
  std::optional<std::string> session_id{};
  std::optional<std::string> run_id{};
  std::optional<std::string> message_id{};
  /// Rows at or after this instant.
  std::optional<base::time::UtcInstant> since{};
  /// Rows before this instant.
  std::optional<base::time::UtcInstant> until{};
  std::optional<records::ProviderId> provider{};

  bool operator==(const UsageFilter&) const = default;
};

class UsageStore {
 public:
  virtual ~UsageStore() = default;

  /// Stores the event, replacing an earlier row with the same id. Fails with the database's message.
  [[nodiscard]] virtual std::expected<void, std::string> insert_usage_event(const UsageEvent& event) = 0;
  /// Sums the rows the filter selects (all zero over no rows). Fails with "sqlite: {}".
  [[nodiscard]] virtual std::expected<records::UsageTotals, std::string> query_usage_totals(
      const UsageFilter& filter) = 0;
  /// The output tokens of the `limit` most recent rows, newest first. Rows that cannot be read are
  /// left out; fails, with the database's message, only when the query cannot start.
  [[nodiscard]] virtual std::expected<std::vector<std::uint64_t>, std::string> recent_output_tokens(
      std::uint64_t limit) = 0;
  /// Rewrites the token counts, cost and cost source of the event `id` (its image count, times,
  /// provider, models and fallback reason stay). Answers whether a row changed; an unknown id is no
  /// failure. Fails with the database's message.
  [[nodiscard]] virtual std::expected<bool, std::string> update_usage_event(
      std::string_view id, const records::NormalizedUsage& usage) = 0;
};

}  // namespace tolvar::storage
