/*
 * Answers the fallback engine's questions about one chain entry at a time. The oracle passes each
 * question to the pricing functions over one fixed table, while the probe projects the call's
 * cost, has it weighed against spending read earlier, and reduces the resulting statuses to two
 * flags. The text of a budget stop is built from the same kind of statuses, but by comparing
 * amounts instead of levels.
 */
#include "agent-core/budget_checks.h"

#include <algorithm>

#include <fmt/format.h>

#include "pricing/cost.h"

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
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new scope is left out above.
  return "";
}

bool asks_for_downgrade(records::SoftAction action) {
  return action == records::SoftAction::Downgrade || action == records::SoftAction::WarnAndDowngrade;
}

}  // namespace

records::ModelCaps PriceOracle::model_caps(const records::ChainEntry& entry) {
  return pricing::model_caps(m_prices, entry.provider, entry.model);
}

std::optional<double> PriceOracle::blended_price(const records::ChainEntry& entry) {
  return pricing::blended_price(m_prices, entry.provider, entry.model);
}

bool PriceOracle::is_free_model(const records::ChainEntry& entry) {
  return pricing::is_free_model(m_prices, entry.provider, entry.model);
}

fallback::BudgetProbeResult TurnBudgetProbe::probe(const records::ChainEntry& entry) {
  if (!m_inputs.spending) return {.soft_reached = false, .within_hard = true};
  const double cost = pricing::projected_cost(m_inputs.prices, entry.provider, entry.model,
                                              m_inputs.prompt_tokens, m_inputs.output_tokens, m_inputs.at);
  return probe_result(usage::budget_statuses(m_inputs.budgets, *m_inputs.spending, entry.provider, cost));
}

fallback::BudgetProbeResult probe_result(const std::vector<records::BudgetStatus>& statuses) {
  fallback::BudgetProbeResult result;
  // A hard level is also not Ok, so a hard status with a downgrade action sets soft_reached and
  // clears within_hard. An empty list gives false here and true below: no budgets, no objection.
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
    // Reaching the soft amount exactly counts. Written as a negation, the test also skips a status
    // whose amounts are NaN.
    if (!(status.spent_usd >= status.soft_usd)) continue;
    lines.push_back(
        fmt::format("{} ${:.4f}/${:.2f}", scope_name(status.scope), status.spent_usd, status.hard_usd));
  }
  return lines;
}

}  // namespace tolvar::agent_core
