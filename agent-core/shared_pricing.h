#pragma once
// SharedPricing: the run's Pricing over the application's price table and budget context, each shared
// under its reader-writer lock. Each view copies the value under the read lock and releases it, so a
// model-call attempt holds no shared lock while it selects, checks budgets or streams.

#include <memory>

#include "agent-core/guarded.h"
#include "agent-core/pricing.h"
#include "pricing/price_table.h"
#include "usage/budget_context.h"

namespace tolvar::agent_core {

class SharedPricing final : public Pricing {
 public:
  SharedPricing(std::shared_ptr<RwGuarded<pricing::PriceTable>> prices,
                std::shared_ptr<RwGuarded<usage::BudgetContext>> budget_context)
      : m_prices(std::move(prices)), m_budget_context(std::move(budget_context)) {}

  std::shared_ptr<const PriceTableView> prices() const override;
  std::shared_ptr<const BudgetView> budget_context() const override;
  std::uint64_t estimate_output_tokens(storage::UsageStore& store, std::uint32_t cap) const override;

 private:
  std::shared_ptr<RwGuarded<pricing::PriceTable>> m_prices;
  std::shared_ptr<RwGuarded<usage::BudgetContext>> m_budget_context;
};

}  // namespace tolvar::agent_core
