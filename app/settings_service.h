#pragma once
// The settings in force: the defaults of a fresh installation, the rules a saved value must keep, and
// SettingsService, which owns the settings and keeps every copy of them in step.
//
// The whole configuration is one AppSettings value, stored under "app_settings". The approval policy,
// the budgets and the fallback state are live copies that each run shares and reads without the
// settings' lock; a save replaces them together with the settings. Every writer goes through one
// writers' lock, a run's launch (which sets the live fallback chain) among them, so that two writers
// never start from the same copy and the later one silently drops what the earlier one wrote.
//
//   SettingsService settings(store, stored_settings, fallback_state);
//   records::AppSettings now = settings.snapshot();
//   TRY(settings.persist(std::move(changed)));

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime/synchronized.h"
#include "fallback/fallback_state.h"
#include "records/app_settings.h"
#include "records/approval_policy.h"
#include "records/fallback_config.h"
#include "storage/local_store.h"
#include "usage/budget_context.h"

namespace tolvar::app {

/// The settings key of the configuration.
inline constexpr std::string_view kSettingsKey = "app_settings";

/// The settings of a fresh installation over `root`, written as its display text (bytes that are not
/// UTF-8 replaced).
[[nodiscard]] records::AppSettings default_settings_for(const std::filesystem::path& root);

/// Refuses only what the program cannot work with, with a text naming the field: a budget amount or
/// soft percentage that is not a finite number of 0 or more. Everything else that decodes is the user's
/// to choose (0 steps, a soft percentage above 100, a long settle delay, a plain-http base URL: a key is
/// kept from travelling in the clear when it would be sent, see provider_endpoint.h).
[[nodiscard]] std::expected<void, std::string> check_settings(const records::AppSettings& settings);

/// The settings in force with their live copies. Every member may be called from any thread. Lock
/// order: the writers' lock, then one lock of a copy at a time.
class SettingsService {
 public:
  using Policy = base::runtime::SharedSynchronized<records::ApprovalPolicy>;
  using Budgets = base::runtime::SharedSynchronized<usage::BudgetContext>;
  using Fallback = base::runtime::Synchronized<fallback::FallbackState>;

  /// Takes `settings` as the settings in force (stored already, or the defaults) and `fallback` as the
  /// fallback state built from them; the live policy and budgets are copied from `settings`. `store`
  /// keeps the settings row.
  SettingsService(std::shared_ptr<storage::LocalStore> store, records::AppSettings settings,
                  fallback::FallbackState fallback);
  SettingsService(const SettingsService&) = delete;
  SettingsService& operator=(const SettingsService&) = delete;

  /// A complete copy of the settings in force. Later saves do not change it.
  [[nodiscard]] records::AppSettings snapshot() const;

  /// What a run's launch starts from: a copy of the settings in force, whose fallback chain, with the
  /// model the user picked (if any) moved to its front, becomes the live chain (the position goes back to
  /// the first entry only when the chain changed). Copy and write are one step of a writer: a save
  /// cannot land between them and be undone by the chain it replaced.
  [[nodiscard]] records::AppSettings snapshot_for_launch(const std::optional<records::ChainEntry>& model);

  /// Stores `settings` under "app_settings", then makes them the settings in force: the approval policy,
  /// the budgets (the OpenRouter credit is kept), the fallback chain and switches (the chain position
  /// goes back to the first entry only when the chain changed) and the whole settings value, one lock at
  /// a time. Fails with the store's text ("sqlite: {}", "json: {}"), and then changes nothing.
  [[nodiscard]] std::expected<void, std::string> persist(records::AppSettings settings);

  /// Stores the standing permission an always-allow answer added: `entry` joins the approvals of the
  /// settings in force (unless they hold it already) and the live policy, and the settings are stored.
  /// Everything else the user saved meanwhile (a stricter mode, rules, removed permissions) stays as
  /// saved. Fails with the store's text, and then changes nothing.
  [[nodiscard]] std::expected<void, std::string> persist_always_allow(const records::AlwaysAllow& entry);

  /// What the run-event sink does with a policy_changed event: the permission the answer added is the
  /// last of `changed.always_allow` (an always-allow answer appends exactly one), and it is stored with
  /// persist_always_allow; the rest of `changed` is the run's copy from before, and is not written.
  [[nodiscard]] std::expected<void, std::string> persist_policy_change(
      const records::ApprovalPolicy& changed);

  /// The live approval policy, extended by always-allow answers; shared into every run.
  [[nodiscard]] const std::shared_ptr<Policy>& policy() const { return m_policy; }
  /// The live budgets and the remaining OpenRouter credit; shared into every run.
  [[nodiscard]] const std::shared_ptr<Budgets>& budget_context() const { return m_budgets; }
  /// The live fallback state (chain, switches, cool-downs, learned capabilities); shared into every run.
  [[nodiscard]] const std::shared_ptr<Fallback>& fallback() const { return m_fallback; }

 private:
  [[nodiscard]] std::expected<void, std::string> store_row(const records::AppSettings& settings);

  std::shared_ptr<storage::LocalStore> m_store;
  // Taken before any other lock of the settings; held across the store's write.
  std::mutex m_writes;
  base::runtime::SharedSynchronized<records::AppSettings> m_current;
  std::shared_ptr<Policy> m_policy;
  std::shared_ptr<Budgets> m_budgets;
  std::shared_ptr<Fallback> m_fallback;
};

}  // namespace tolvar::app
