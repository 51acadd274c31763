/*
 * Gives a run read-only views of the shared prices and budgets. Each view owns a full copy made
 * under the read lock, so its answers stay the same while the application changes the shared
 * value, and a caller that wants newer values has to ask for a new view. The views hand the real
 * work to the pricing and usage functions and convert their results to the agent core's types.
 */
#include "agent-core/shared_pricing.h"

#include <chrono>
#include <shared_mutex>
#include <utility>

#include "pricing/cost.h"
#include "usage/budget_check.h"
#include "usage/output_estimate.h"
#include "usage/usage_context.h"

namespace tolvar::agent_core {
namespace {

class TableCopy final : public PriceTableView {
 public:
  explicit TableCopy(pricing::PriceTable table) : m_table(std::move(table)) {}

  records::NormalizedUsage compute_cost(records::ProviderId provider, std::string_view model_actual,
                                        std::string_view model_requested, records::NormalizedUsage usage,
                                        base::time::UtcInstant now) const override {
    return pricing::compute_cost(m_table, provider, model_actual, model_requested, std::move(usage), now);
  }

  std::optional<CallRates> call_rates(records::ProviderId provider, std::string_view model,
                                      std::uint64_t prompt_tokens, base::time::UtcInstant at) const override {
    const records::ModelPrice* price = pricing::lookup_price(m_table, provider, model);
    // An unknown model gives no rates, which keeps it apart from a model whose price is zero.
    if (!price) return std::nullopt;
    // The rates depend on the prompt's size and the time of the call; the charge per request is
    // taken from the price entry as it is.
    pricing::EffectiveRates rates = pricing::effective_rates(*price, prompt_tokens, at);
    return CallRates{.input = rates.in, .output = rates.out, .per_request = price->per_request};
  }

  std::optional<PriceFacts> price_facts(records::ProviderId provider, std::string_view model) const override {
    const records::ModelPrice* price = pricing::lookup_price(m_table, provider, model);
    if (!price) return std::nullopt;
    // These are the entry's base rates, before a tier for large prompts applies; call_rates gives
    // the rates of a particular call.
    return PriceFacts{.input = price->in,
                      .output = price->out,
                      .caps = {.tools = price->tools, .vision = price->vision, .context = price->context}};
  }

 private:
  pricing::PriceTable m_table;
};

class BudgetCopy final : public BudgetView {
 public:
  explicit BudgetCopy(usage::BudgetContext context) : m_context(std::move(context)) {}

  std::expected<std::vector<records::BudgetStatus>, std::string> check_budgets(
      storage::UsageStore& store, const CallRecord& call, records::ProviderId provider,
      double projected_usd) const override {
    // The time and the offset come from the call record and not from a clock here, so a check can
    // be repeated with the same result. An offset of 3600 means one hour.
    usage::UsageContext context{.session_id = call.session_id,
                                .run_id = call.run_id,
                                .now = call.at,
                                .local_offset = std::chrono::seconds(call.utc_offset)};
    auto statuses = usage::check_budgets(m_context, store, context, provider, projected_usd);
    // The usage error is reduced to its text, since the view's interface reports plain strings.
    if (!statuses) return std::unexpected(statuses.error().text());
    return std::move(*statuses);
  }

 private:
  usage::BudgetContext m_context;
};

}  // namespace

std::shared_ptr<const PriceTableView> SharedPricing::prices() const {
  std::shared_lock lock(m_prices->mutex);
  // The copy is complete before the lock is released, because the return value is built before the
  // local lock is destroyed.
  return std::make_shared<TableCopy>(m_prices->value);
}

std::shared_ptr<const BudgetView> SharedPricing::budget_context() const {
  std::shared_lock lock(m_budget_context->mutex);
  return std::make_shared<BudgetCopy>(m_budget_context->value);
}

std::uint64_t SharedPricing::estimate_output_tokens(storage::UsageStore& store, std::uint32_t cap) const {
  return usage::estimate_output_tokens(store, cap);
}

}  // namespace tolvar::agent_core
