#pragma once
// What a model turn tells the fallback engine about prices and budgets: the ModelOracle over the price
// table, the projected cost of a call, the BudgetProbe, and the text of a budget stop.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent-core/pricing.h"
#include "fallback/model_oracle.h"
#include "records/budget_status.h"
#include "records/fallback_config.h"
#include "storage/usage_store.h"

namespace tolvar::agent_core {

/// The fallback engine's view of a price table: capabilities from the price record (all unknown
/// without one), the blended price (3 × input + output) / 4 (0.0 for any Ollama model, none without a
/// record), and free models (Ollama, or a blended price of exactly 0.0).
class PriceOracle final : public fallback::ModelOracle {
 public:
  explicit PriceOracle(const PriceTableView& prices) : m_prices(prices) {}

  records::ModelCaps model_caps(const records::ChainEntry& entry) override;
  std::optional<double> blended_price(const records::ChainEntry& entry) override;
  bool is_free_model(const records::ChainEntry& entry) override;

 private:
  const PriceTableView& m_prices;
};

/// The projected cost in USD of calling `model` of `provider` with a prompt of `prompt_tokens` and an
/// answer of `output_tokens` at `at`: 0 for Ollama and for a model without a price, otherwise
/// (prompt × input rate + output × output rate) / 1,000,000 plus the per-call charge.
[[nodiscard]] double projected_cost(const PriceTableView& prices, records::ProviderId provider,
                                    std::string_view model, std::uint64_t prompt_tokens,
                                    std::uint64_t output_tokens, base::time::UtcInstant at);

/// The budget probe of one attempt: for an entry, the projected cost of the call on it and the budget
/// check of that cost. A failed check asks for nothing (no soft reach, within every hard limit).
class TurnBudgetProbe final : public fallback::BudgetProbe {
 public:
  TurnBudgetProbe(const PriceTableView& prices, const BudgetView& budgets, storage::UsageStore& store,
                  const CallRecord& call, std::uint64_t prompt_tokens, std::uint64_t output_tokens)
      : m_prices(prices),
        m_budgets(budgets),
        m_store(store),
        m_call(call),
        m_prompt_tokens(prompt_tokens),
        m_output_tokens(output_tokens) {}

  fallback::BudgetProbeResult probe(const records::ChainEntry& entry) override;

 private:
  const PriceTableView& m_prices;
  const BudgetView& m_budgets;
  storage::UsageStore& m_store;
  const CallRecord& m_call;
  std::uint64_t m_prompt_tokens;
  std::uint64_t m_output_tokens;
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
