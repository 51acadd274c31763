#include "fallback/chain_selection.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/json/value.h"
#include "base/text/debug_quote.h"

namespace tolvar::fallback {
namespace {

namespace json = tolvar::base::json;
using records::ChainEntry;
using records::ProviderId;

// The oracle's capabilities with every member the learned map knows put in their place.
records::ModelCaps effective_caps(const FallbackState& state, ModelOracle& oracle, const ChainEntry& entry) {
  records::ModelCaps caps = oracle.model_caps(entry);
  auto learned = state.learned_caps.find(entry_key(entry));
  if (learned == state.learned_caps.end()) return caps;
  if (learned->second.tools) caps.tools = learned->second.tools;
  if (learned->second.vision) caps.vision = learned->second.vision;
  if (learned->second.context) caps.context = learned->second.context;
  return caps;
}

bool lacks_what_is_needed(const records::ModelCaps& caps, const SelectionNeeds& needs) {
  if (needs.needs_tools && caps.tools == false) return true;
  if (needs.needs_vision && caps.vision == false) return true;
  return caps.context && *caps.context < needs.min_ctx;
}

json::Value routing_preferences(const FallbackState& state) {
  json::Value preferences = json::Value::object();
  preferences["require_parameters"] = true;
  preferences["allow_fallbacks"] = true;
  if (state.config.openrouter_cheapest) preferences["sort"] = "price";
  if (state.config.deny_data_collection) preferences["data_collection"] = "deny";
  return preferences;
}

// One budget-downgrade step: when a soft budget asks for a cheaper model at the current position, the
// first later entry that is eligible and strictly cheaper becomes the position.
void downgrade_if_soft_reached(FallbackState& state, const SelectionNeeds& needs, ModelOracle& oracle,
                               BudgetProbe& probe, MonoTime now, const ProviderSet& without_client) {
  const ChainEntry& current = state.config.chain[state.position];
  if (!probe.probe(current).soft_reached) return;
  double current_price = oracle.blended_price(current).value_or(std::numeric_limits<double>::infinity());
  for (std::size_t index = state.position + 1; index < state.config.chain.size(); ++index) {
    if (!is_entry_eligible(state, needs, oracle, now, index, without_client)) continue;
    std::optional<double> price = oracle.blended_price(state.config.chain[index]);
    if (!price || !(*price < current_price)) continue;
    state.position = index;
    state.last_reason = FallbackReason::BudgetNearLimit;
    return;
  }
}

}  // namespace

std::string fallback_error_debug(const FallbackError& error) {
  switch (error.kind) {
    case FallbackError::Kind::EmptyChain:
      return "EmptyChain";
    case FallbackError::Kind::BudgetReached:
      return "BudgetReached";
    case FallbackError::Kind::NoCapableModel:
      return fmt::format("NoCapableModel {{ requirements: {} }}",
                         base::text::debug_quoted(error.requirements));
  }
  return "EmptyChain";
}

bool is_cooling_down(const FallbackState& state, const ChainEntry& entry, MonoTime now) {
  if (auto model = state.model_cooldowns.find(entry_key(entry));
      model != state.model_cooldowns.end() && now < model->second.until)
    return true;
  auto provider = state.provider_cooldowns.find(entry.provider);
  return provider != state.provider_cooldowns.end() && now < provider->second;
}

bool is_entry_eligible(const FallbackState& state, const SelectionNeeds& needs, ModelOracle& oracle,
                       MonoTime now, std::size_t index, const ProviderSet& without_client) {
  if (index >= state.config.chain.size()) return false;
  const ChainEntry& entry = state.config.chain[index];
  if (lacks_what_is_needed(effective_caps(state, oracle, entry), needs)) return false;
  if (state.context_too_long.contains(entry_key(entry))) return false;
  if (without_client.contains(entry.provider)) return false;
  return !is_cooling_down(state, entry, now);
}

std::expected<ChainSelection, FallbackError> select_chain_entry(FallbackState& state,
                                                                const SelectionNeeds& needs,
                                                                ModelOracle& oracle, BudgetProbe& probe,
                                                                MonoTime now,
                                                                const ProviderSet& without_client) {
  if (state.config.chain.empty())
    return std::unexpected(FallbackError{.kind = FallbackError::Kind::EmptyChain});
  state.position = std::min(state.position, state.config.chain.size() - 1);
  if (state.config.downgrade_on_soft)
    downgrade_if_soft_reached(state, needs, oracle, probe, now, without_client);

  // Entries before the position are never considered: a downgrade is not undone within a chain.
  std::optional<std::size_t> taken;
  bool budget_blocked = false;
  for (std::size_t index = state.position; index < state.config.chain.size(); ++index) {
    if (!is_entry_eligible(state, needs, oracle, now, index, without_client)) continue;
    const ChainEntry& entry = state.config.chain[index];
    if (oracle.is_free_model(entry) || probe.probe(entry).within_hard) {
      taken = index;
      break;
    }
    budget_blocked = true;
  }
  if (!taken) {
    if (budget_blocked) return std::unexpected(FallbackError{.kind = FallbackError::Kind::BudgetReached});
    return std::unexpected(FallbackError{
        .kind = FallbackError::Kind::NoCapableModel,
        .requirements = fmt::format("tools={} vision={} min_ctx={}", needs.needs_tools, needs.needs_vision,
                                    needs.min_ctx),
    });
  }

  const ChainEntry& entry = state.config.chain[*taken];
  ChainSelection selection{.model = entry.model, .provider = entry.provider, .position = *taken};
  if (*taken == 0)
    state.last_reason.reset();
  else
    selection.reason = state.last_reason.value_or(FallbackReason::PrimaryCoolingDown);

  if (entry.provider == ProviderId::OpenRouter) {
    records::OpenRouterRouting routing{.models = {entry.model}, .provider = routing_preferences(state)};
    if (state.config.openrouter_server_fallback) {
      for (std::string& model :
           collect_openrouter_fallbacks(state, needs, oracle, probe, now, *taken, without_client))
        routing.models.push_back(std::move(model));
    }
    selection.openrouter = std::move(routing);
  }
  return selection;
}

std::vector<std::string> collect_openrouter_fallbacks(const FallbackState& state, const SelectionNeeds& needs,
                                                      ModelOracle& oracle, BudgetProbe& probe, MonoTime now,
                                                      std::size_t selected,
                                                      const ProviderSet& without_client) {
  constexpr std::size_t kMaxServerFallbacks = 2;
  std::vector<std::string> models;
  for (std::size_t index = selected + 1;
       index < state.config.chain.size() && models.size() < kMaxServerFallbacks; ++index) {
    const ChainEntry& entry = state.config.chain[index];
    if (entry.provider != ProviderId::OpenRouter) continue;
    if (!is_entry_eligible(state, needs, oracle, now, index, without_client)) continue;
    if (!probe.probe(entry).within_hard) continue;
    models.push_back(entry.model);
  }
  return models;
}

}  // namespace tolvar::fallback
