/*
 * Checks settings, saves them as one stored row and hands the saved values on to the copies that
 * runs share. A change to the settings takes the writers' lock, writes the row, updates the shared
 * copies and replaces the current value last, so a failed write returns before anything in memory
 * has moved. A launch takes the same lock but changes only the live fallback chain.
 */
#include "app/settings_service.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/text/utf8.h"
#include "base/try.h"

namespace tolvar::app {

namespace {

bool holds(const records::ApprovalPolicy& policy, const records::AlwaysAllow& entry) {
  return std::ranges::find(policy.always_allow, entry) != policy.always_allow.end();
}

}  // namespace

records::AppSettings default_settings_for(const std::filesystem::path& root) {
  return records::AppSettings::defaults(base::text::decode_utf8_lossy(root.native()));
}

// Stops at the first bad field, the amount before the percentage within each budget. The finite
// test is needed because NaN < 0 is false, so the sign test alone would let NaN through.
std::expected<void, std::string> check_settings(const records::AppSettings& settings) {
  for (std::size_t i = 0; i < settings.budgets.size(); ++i) {
    const records::Budget& budget = settings.budgets[i];
    if (!std::isfinite(budget.hard_usd) || budget.hard_usd < 0)
      return std::unexpected(fmt::format("budgets[{}].hard_usd must be an amount of 0 USD or more", i));
    if (!std::isfinite(budget.soft_pct) || budget.soft_pct < 0)
      return std::unexpected(fmt::format("budgets[{}].soft_pct must be a percentage of 0 or more", i));
  }
  return {};
}

SettingsService::SettingsService(std::shared_ptr<storage::LocalStore> store, records::AppSettings settings,
                                 fallback::FallbackState fallback)
    : m_store(std::move(store)),
      m_policy(std::make_shared<Policy>(settings.approvals)),
      m_budgets(std::make_shared<Budgets>(usage::BudgetContext{.budgets = settings.budgets})),
      m_fallback(std::make_shared<Fallback>(std::move(fallback))) {
  // Moved only here, after the initialisers above have copied the approvals and budgets out of it.
  m_current.with_lock([&](records::AppSettings& current) { current = std::move(settings); });
}

// Takes no writers' lock, so writers already holding that non-recursive mutex can call it. During
// a save it can still return the old value after the live policy has changed.
records::AppSettings SettingsService::snapshot() const {
  return m_current.copy();
}

records::AppSettings SettingsService::snapshot_for_launch(const std::optional<records::ChainEntry>& model) {
  std::lock_guard writes(m_writes);
  records::AppSettings settings = snapshot();
  // The picked model stays first for later runs too, until another launch or a save replaces the chain.
  m_fallback->with_lock([&](fallback::FallbackState& state) {
    fallback::update_fallback_chain(state, records::pin_chosen_model(settings.fallback, model));
  });
  return settings;
}

// Takes no lock itself; both callers hold the writers' lock.
std::expected<void, std::string> SettingsService::store_row(const records::AppSettings& settings) {
  if (auto saved = m_store->save_setting(kSettingsKey, settings); !saved)
    return std::unexpected(saved.error().text());
  return {};
}

std::expected<void, std::string> SettingsService::persist(records::AppSettings settings) {
  std::lock_guard writes(m_writes);
  TRY(store_row(settings));
  m_policy->with_lock([&](records::ApprovalPolicy& policy) { policy = settings.approvals; });
  m_budgets->with_lock([&](usage::BudgetContext& context) { context.budgets = settings.budgets; });
  m_fallback->with_lock(
      [&](fallback::FallbackState& state) { fallback::update_fallback_chain(state, settings.fallback); });
  // Last, because the updates above still read from the value moved away here.
  m_current.with_lock([&](records::AppSettings& current) { current = std::move(settings); });
  return {};
}

std::expected<void, std::string> SettingsService::persist_always_allow(const records::AlwaysAllow& entry) {
  std::lock_guard writes(m_writes);
  records::AppSettings settings = snapshot();
  // An entry already held is not added twice, but the row is written again all the same.
  if (!holds(settings.approvals, entry)) settings.approvals.always_allow.push_back(entry);
  TRY(store_row(settings));
  // Added, not replaced: the live policy may hold entries of other runs whose answers are on their way
  // here.
  m_policy->with_lock([&](records::ApprovalPolicy& policy) {
    if (!holds(policy, entry)) policy.always_allow.push_back(entry);
  });
  m_current.with_lock([&](records::AppSettings& current) { current = std::move(settings); });
  return {};
}

std::expected<void, std::string> SettingsService::persist_policy_change(
    const records::ApprovalPolicy& changed) {
  // Calling back() on an empty list is undefined, so a change without permissions succeeds and
  // stores nothing. With entries A, B only B is passed on.
  if (changed.always_allow.empty()) return {};
  return persist_always_allow(changed.always_allow.back());
}

}  // namespace tolvar::app
