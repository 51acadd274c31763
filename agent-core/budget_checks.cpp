#include "agent-core/budget_checks.h"

#include <algorithm>

#include <fmt/format.h>

namespace tolvar::agent_core {
namespace {

std::string_view scope_name(records::BudgetScope scope) {
  switch (scope) {
    case records::BudgetScope::Message:
      return "Message";
    case records::BudgetScope::Run:
      return "Run";
    case records::BudgetScope::Session:
      return "Session";
    case records::BudgetScope::Day:
      return "Day";
    case records::BudgetScope::Month:
      return "Month";
    case records::BudgetScope::ProviderLimit:
      return "ProviderLimit";
  }
  return "";
}

bool asks_for_downgrade(records::SoftAction action) {
  return action == records::SoftAction::Downgrade || action == records::SoftAction::WarnAndDowngrade;
}

}  // namespace

records::ModelCaps PriceOracle::model_caps(const records::ChainEntry& entry) {
  auto facts = m_prices.price_facts(entry.provider, entry.model);
  return facts ? facts->caps : records::ModelCaps{};
}

std::optional<double> PriceOracle::blended_price(const records::ChainEntry& entry) {
  if (entry.provider == records::ProviderId::Ollama) return 0.0;
  auto facts = m_prices.price_facts(entry.provider, entry.model);
  if (!facts) return std::nullopt;
  return (3 * facts->input + facts->output) / 4;
}

bool PriceOracle::is_free_model(const records::ChainEntry& entry) {
  if (entry.provider == records::ProviderId::Ollama) return true;
  auto price = blended_price(entry);
  return price && *price == 0.0;
}

double projected_cost(const PriceTableView& prices, records::ProviderId provider, std::string_view model,
                      std::uint64_t prompt_tokens, std::uint64_t output_tokens, base::time::UtcInstant at) {
  if (provider == records::ProviderId::Ollama) return 0;
  auto rates = prices.call_rates(provider, model, prompt_tokens, at);
  if (!rates) return 0;
  double cost = (static_cast<double>(prompt_tokens) * rates->input +
                 static_cast<double>(output_tokens) * rates->output) /
                1'000'000.0;
  return cost + rates->per_request.value_or(0.0);
}

fallback::BudgetProbeResult TurnBudgetProbe::probe(const records::ChainEntry& entry) {
  double cost =
      projected_cost(m_prices, entry.provider, entry.model, m_prompt_tokens, m_output_tokens, m_call.at);
  auto statuses = m_budgets.check_budgets(m_store, m_call, entry.provider, cost);
  if (!statuses) return {.soft_reached = false, .within_hard = true};
  return probe_result(*statuses);
}

fallback::BudgetProbeResult probe_result(const std::vector<records::BudgetStatus>& statuses) {
  fallback::BudgetProbeResult result;
  result.soft_reached = std::ranges::any_of(statuses, [](const records::BudgetStatus& s) {
    return s.level != records::BudgetLevel::Ok && asks_for_downgrade(s.action_on_soft);
  });
  result.within_hard = std::ranges::none_of(
      statuses, [](const records::BudgetStatus& s) { return s.level == records::BudgetLevel::Hard; });
  return result;
}

std::vector<std::string> format_budget_limits(const std::vector<records::BudgetStatus>& statuses) {
  std::vector<std::string> lines;
  for (const records::BudgetStatus& status : statuses) {
    if (!(status.spent_usd >= status.soft_usd)) continue;
    lines.push_back(
        fmt::format("{} ${:.4f}/${:.2f}", scope_name(status.scope), status.spent_usd, status.hard_usd));
  }
  return lines;
}

}  // namespace tolvar::agent_core
