#pragma once
// Pricing: how a run reaches the price table, the budget context and the output-token estimate of the
// pricing layer. The application implements it over its shared PriceTable and BudgetContext (each under
// its reader-writer lock); tests hand in a fake.
//
// A model-call attempt takes one view of each at its start and works on those views for the rest of
// the attempt, so no shared lock is held during the chain selection, the budget checks or the stream.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/instant.h"
#include "records/budget_status.h"
#include "records/model_caps.h"
#include "records/provider_id.h"
#include "records/usage.h"
#include "storage/usage_store.h"

namespace tolvar::agent_core {

/// The request context of one model-call attempt, as the budget checks read it: run budgets count the
/// run's usage, session budgets the session's, day and month budgets the usage since the start of the
/// local day or month that holds `at` under `utc_offset`.
struct CallRecord {
  std::string session_id{};
  std::string run_id{};
  /// The UTC clock at the start of the attempt.
  base::time::UtcInstant at{};
  /// Seconds east of UTC of the local time zone when the message was sent.
  std::int32_t utc_offset = 0;

  bool operator==(const CallRecord&) const = default;
};

/// The rates that apply to one call of a model, after the price's tiers: USD per million tokens, and
/// the per-call charge when the price has one.
struct CallRates {
  double input = 0;
  double output = 0;
  std::optional<double> per_request{};

  bool operator==(const CallRates&) const = default;
};

/// What a model's price record states besides its tiers: the base input and output prices (USD per
/// million tokens) and the capabilities (context window, tools, images).
struct PriceFacts {
  double input = 0;
  double output = 0;
  records::ModelCaps caps{};

  bool operator==(const PriceFacts&) const = default;
};

/// A state of the price table. Immutable; read from any thread without locks.
class PriceTableView {
 public:
  virtual ~PriceTableView() = default;

  /// The pricing layer's compute_cost: `usage` with `cost_usd` and `cost_source` set from the price of
  /// `model_actual` (of `model_requested` when the first has none) at `now`. Never fails.
  [[nodiscard]] virtual records::NormalizedUsage compute_cost(records::ProviderId provider,
                                                              std::string_view model_actual,
                                                              std::string_view model_requested,
                                                              records::NormalizedUsage usage,
                                                              base::time::UtcInstant now) const = 0;

  /// lookup_price of the model, then effective_rates for a prompt of `prompt_tokens` at `at`; nullopt
  /// when the table has no price for it.
  [[nodiscard]] virtual std::optional<CallRates> call_rates(records::ProviderId provider,
                                                            std::string_view model,
                                                            std::uint64_t prompt_tokens,
                                                            base::time::UtcInstant at) const = 0;

  /// lookup_price of the model, reduced to what the fallback engine asks of it; nullopt when the table
  /// has no price for it.
  [[nodiscard]] virtual std::optional<PriceFacts> price_facts(records::ProviderId provider,
                                                              std::string_view model) const = 0;
};

/// A state of the budget context (the settings' budgets and the remaining OpenRouter credit).
/// Immutable; read from any thread without locks.
class BudgetView {
 public:
  virtual ~BudgetView() = default;

  /// The pricing layer's check_budgets for a call to `provider` whose projected cost is `projected_usd`:
  /// the statuses in budget order, or the usage store's failure.
  [[nodiscard]] virtual std::expected<std::vector<records::BudgetStatus>, std::string> check_budgets(
      storage::UsageStore& store, const CallRecord& call, records::ProviderId provider,
      double projected_usd) const = 0;
};

class Pricing {
 public:
  virtual ~Pricing() = default;

  /// The price table as it stands now, taken under its read lock. Safe from any thread.
  [[nodiscard]] virtual std::shared_ptr<const PriceTableView> prices() const = 0;

  /// The budget context as it stands now, taken under its read lock. Safe from any thread.
  [[nodiscard]] virtual std::shared_ptr<const BudgetView> budget_context() const = 0;

  /// The pricing layer's estimate_output_tokens: the 75th percentile of the recent calls' output
  /// (800 without any), at most `cap`. Never fails.
  [[nodiscard]] virtual std::uint64_t estimate_output_tokens(storage::UsageStore& store,
                                                             std::uint32_t cap) const = 0;
};

}  // namespace tolvar::agent_core
