#include "app/settings_store.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "app/provider_endpoint.h"
#include "base/text/utf8.h"

namespace tolvar::app {

namespace {

// The longest settle delay after a computer action: longer ones would leave the run waiting as if hung.
constexpr std::uint64_t kMaxSettleMs = 60'000;

// Stores `settings` and applies them; the caller holds settings_writes.
std::expected<void, std::string> persist_locked(AppState& state, records::AppSettings settings) {
  if (auto saved = state.store->save_setting(kSettingsKey, settings); !saved)
    return std::unexpected(saved.error().text());
  {
    std::unique_lock lock(state.approval_policy->mutex);
    state.approval_policy->value = settings.approvals;
  }
  {
    std::unique_lock lock(state.budget_context->mutex);
    state.budget_context->value.budgets = settings.budgets;
  }
  {
    std::lock_guard lock(state.fallback->mutex);
    fallback::update_fallback_chain(state.fallback->value, settings.fallback);
  }
  std::unique_lock lock(state.current_settings.mutex);
  state.current_settings.value = std::move(settings);
  return {};
}

bool holds(const records::ApprovalPolicy& policy, const records::AlwaysAllow& entry) {
  return std::ranges::find(policy.always_allow, entry) != policy.always_allow.end();
}

}  // namespace

records::AppSettings default_settings_for(const std::filesystem::path& root) {
  return records::AppSettings::defaults(base::text::decode_utf8_lossy(root.native()));
}

records::AppSettings settings_snapshot(const AppState& state) {
  std::shared_lock lock(state.current_settings.mutex);
  return state.current_settings.value;
}

std::expected<void, std::string> persist_settings(AppState& state, records::AppSettings settings) {
  std::lock_guard writes(state.settings_writes);
  return persist_locked(state, std::move(settings));
}

std::expected<void, std::string> persist_always_allow(AppState& state, const records::AlwaysAllow& entry) {
  std::lock_guard writes(state.settings_writes);
  records::AppSettings settings = settings_snapshot(state);
  if (!holds(settings.approvals, entry)) settings.approvals.always_allow.push_back(entry);
  if (auto saved = state.store->save_setting(kSettingsKey, settings); !saved)
    return std::unexpected(saved.error().text());
  {
    // Added, not replaced: the live policy may hold entries of other runs whose answers are on their
    // way here.
    std::unique_lock lock(state.approval_policy->mutex);
    if (!holds(state.approval_policy->value, entry))
      state.approval_policy->value.always_allow.push_back(entry);
  }
  std::unique_lock lock(state.current_settings.mutex);
  state.current_settings.value = std::move(settings);
  return {};
}

std::expected<void, std::string> persist_policy_change(AppState& state,
                                                       const records::ApprovalPolicy& changed) {
  if (changed.always_allow.empty()) return {};
  return persist_always_allow(state, changed.always_allow.back());
}

std::expected<void, std::string> check_settings(const records::AppSettings& settings) {
  if (settings.max_steps == 0) return std::unexpected("max_steps must be at least 1");
  if (settings.max_tokens == 0) return std::unexpected("max_tokens must be at least 1");
  for (std::size_t i = 0; i < settings.budgets.size(); ++i) {
    const records::Budget& budget = settings.budgets[i];
    // A limit of 0 would stop every call, free ones included, and every share of it divides by zero.
    if (!std::isfinite(budget.hard_usd) || budget.hard_usd <= 0)
      return std::unexpected(fmt::format("budgets[{}].hard_usd must be an amount above 0 USD", i));
    if (!std::isfinite(budget.soft_pct) || budget.soft_pct < 0 || budget.soft_pct > 100)
      return std::unexpected(fmt::format("budgets[{}].soft_pct must be between 0 and 100", i));
  }
  if (settings.computer.settle_ms > kMaxSettleMs)
    return std::unexpected(fmt::format("computer.settle_ms must be at most {}", kMaxSettleMs));
  for (const auto& [provider, provider_settings] : settings.providers) {
    // Ollama is used without a key unless one is stored; whether it has one is checked when it is
    // reached. The hosted providers are only ever reached with a key.
    if (provider == records::ProviderId::Ollama) continue;
    if (auto checked = check_key_transport(provider, endpoint_base_url(provider, provider_settings));
        !checked)
      return std::unexpected(
          fmt::format("providers.{}.base_url: {}", records::provider_id_text(provider), checked.error()));
  }
  return {};
}

}  // namespace tolvar::app
