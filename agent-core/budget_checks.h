#pragma once
// What a model turn tells the fallback engine about prices and budgets: the ModelOracle over a price
// table snapshot, the BudgetProbe, and the text of a budget stop. The figures come from pricing/ and
// usage/; this file only answers the engine's questions with them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time/instant.h"
#include "fallback/model_oracle.h"
#include "pricing/price_table.h"
#include "records/budget_status.h"
#include "records/fallback_config.h"
#include "usage/budget_check.h"
#include "usage/budget_context.h"

namespace tolvar::agent_core {

/// The fallback engine's view of a price table: the capabilities the price states (pricing::model_caps),
/// its blended price (pricing::blended_price) and whether it is free (pricing::is_free_model).
class PriceOracle final : public fallback::ModelOracle {
 public:
  /// `prices` must outlive the oracle.
  explicit PriceOracle(const pricing::PriceTable& prices) : m_prices(prices) {}

  records::ModelCaps model_caps(const records::ChainEntry& entry) override;
  std::optional<double> blended_price(const records::ChainEntry& entry) override;
  bool is_free_model(const records::ChainEntry& entry) override;

 private:
  const pricing::PriceTable& m_prices;
};

/// What the budget probe of one attempt weighs an entry with. The references must outlive the probe.
struct BudgetProbeInputs {
  const pricing::PriceTable& prices;
  const usage::BudgetContext& budgets;
  /// What the budgets' windows had spent, read before the selection; absent when the store failed.
  const std::optional<usage::BudgetSpending>& spending;
  /// The call's prompt and output estimates, in tokens.
  std::uint64_t prompt_tokens = 0;
  std::uint64_t output_tokens = 0;
  /// When the attempt started: the instant the rates apply at.
  base::time::UtcInstant at{};
};

/// The budget probe of one attempt: for an entry, the projected cost of the call on it
/// (pricing::projected_cost) weighed against the spending read before the selection
/// (usage::budget_statuses). It asks no store, so the selection may call it under the fallback lock.
/// Without spending (the store failed) it asks for nothing: no soft reach, within every hard limit.
class TurnBudgetProbe final : public fallback::BudgetProbe {
 public:
  explicit TurnBudgetProbe(const BudgetProbeInputs& inputs) : m_inputs(inputs) {}

  fallback::BudgetProbeResult probe(const records::ChainEntry& entry) override;

 private:
  BudgetProbeInputs m_inputs;
};

/// The probe's answer to a list of statuses: soft_reached when some status at soft or hard level asks
/// for a downgrade (downgrade or warn_and_downgrade), within_hard when none is at hard level.
[[nodiscard]] fallback::BudgetProbeResult probe_result(const std::vector<records::BudgetStatus>& statuses);

/// One line per status whose spent amount has reached its soft amount, in order: the scope's name
/// ("Message", "Run", "Session", "Day", "Month", "ProviderLimit"), a space, "$" and the spent amount with
/// four decimals, "/$" and the hard amount with two decimals: "Run $2.0412/$2.00".
[[nodiscard]] std::vector<std::string> format_budget_limits(
    const std::vector<records::BudgetStatus>& statuses);

}  // namespace tolvar::agent_core
