/*
 * Keeps the stored settings row, the settings in force and the live copies in step. A full save
 * and an added permission both hold settings_writes from start to end, write the row first and
 * touch memory only after that succeeded. The member locks are then taken one after another, never
 * nested, so a reader may briefly see a new policy beside old budgets. check_settings stands
 * apart: the save functions do not call it.
 */
#include "app/settings_store.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "base/text/utf8.h"

namespace tolvar::app {

namespace {

// Stores `settings` and applies them; the caller holds settings_writes.
std::expected<void, std::string> persist_locked(AppState& state, records::AppSettings settings) {
  // Comes before any change in memory, so a refused write can return at once with nothing to undo.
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
    // Gets the whole live value and not only its configuration, because the chain position beside
    // it must be kept or reset.
    fallback::update_fallback_chain(state.fallback->value, settings.fallback);
  }
  std::unique_lock lock(state.current_settings.mutex);
  // Moved last: the blocks above still copy parts out of `settings`.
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
  // Copied while settings_writes is held; a save finishing between this copy and the write below
  // would otherwise be overwritten with older settings.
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
  // An empty list has no last entry to read, so it counts as success and nothing is written.
  if (changed.always_allow.empty()) return {};
  return persist_always_allow(state, changed.always_allow.back());
}

std::expected<void, std::string> check_settings(const records::AppSettings& settings) {
  for (std::size_t i = 0; i < settings.budgets.size(); ++i) {
    const records::Budget& budget = settings.budgets[i];
    // The finiteness test is needed beside the sign test: NaN < 0 is false, and so is infinity <
    // 0.
    if (!std::isfinite(budget.hard_usd) || budget.hard_usd < 0)
      return std::unexpected(fmt::format("budgets[{}].hard_usd must be an amount of 0 USD or more", i));
    if (!std::isfinite(budget.soft_pct) || budget.soft_pct < 0)
      return std::unexpected(fmt::format("budgets[{}].soft_pct must be a percentage of 0 or more", i));
  }
  return {};
}

}  // namespace tolvar::app
