#pragma once
// AppState: the one shared state of the application, built once at start-up and kept until the process
// ends. Every command, the tray and hotkey handlers, the run launch and every run reach it; the members
// that runs need are reference-counted and shared into each run's AgentConfig.
//
//   auto state = TRY(AppState::open({.app = host, .open_desktop = [] { return open_x11_desktop(); }}));
//   records::AppSettings settings = settings_snapshot(*state);
//
// Each member has the guard named beside it. The shell's own operations hold a guard only for the copy
// or update it protects, one at a time, never across a wait. The settings are read and written only
// through settings_snapshot and persist_settings (settings_store.h), which keep the live copies (policy,
// budgets, fallback configuration) in step with them.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "agent-core/agent_config.h"
#include "agent-core/guarded.h"
#include "app/app_handle.h"
#include "approvals/approval_broker.h"
#include "approvals/decision.h"
#include "approvals/estop_latch.h"
#include "base/runtime/blocking_pool.h"
#include "base/runtime/clock.h"
#include "base/runtime/task_registry.h"
#include "base/runtime/uuid_source.h"
#include "computer-use/desktop_backend.h"
#include "computer-use/desktop_handle.h"
#include "fallback/fallback_state.h"
#include "pricing/shared_price_table.h"
#include "records/app_settings.h"
#include "records/approval_policy.h"
#include "records/openrouter_key_info.h"
#include "secrets/passphrase_vault.h"
#include "secrets/secret_backend.h"
#include "secrets/secret_store.h"
#include "storage/local_store.h"
#include "tools/pause_gate.h"
#include "usage/budget_context.h"

namespace tolvar::app {

using agent_core::MutexGuarded;
using agent_core::RwGuarded;

/// The version the application reports.
inline constexpr std::string_view kAppVersion = "0.1.0";
/// The settings keys of the configuration and of the learned model capabilities.
inline constexpr std::string_view kSettingsKey = "app_settings";
inline constexpr std::string_view kLearnedCapsKey = "learned_caps";

/// Where the state takes the time and new ids from: the real clocks and random ids by default; tests
/// hand in a ManualClock and a counting source, which must outlive the state.
struct AppClocks {
  base::runtime::UtcClock* utc = &base::runtime::system_utc_clock();
  base::runtime::MonotonicClock* monotonic = &base::runtime::steady_monotonic_clock();
  base::runtime::UuidSource* uuids = &base::runtime::random_uuid_source();
};

/// What start-up is given besides the environment.
struct AppOptions {
  /// The application around the core; it must outlive every task of the state.
  std::shared_ptr<AppHandle> app{};
  /// Opens the desktop backend, the last step of start-up. Required: the host chooses the real one.
  std::function<std::shared_ptr<computer_use::DesktopBackend>()> open_desktop{};
  /// The application data folder; when absent, $XDG_DATA_HOME/com.ostrel.tolvaragent (or the same
  /// below ~/.local/share). Created private to the user (mode 0700) either way.
  std::optional<std::filesystem::path> data_folder{};
  /// The default workspace root, or none when the user's profile folder cannot be resolved (the folder
  /// "workspace" of the data folder is used then).
  std::function<std::optional<std::filesystem::path>()> default_workspace_root =
      records::default_workspace_root;
  /// Opens the key store for the data folder; by default the OS key store, or the passphrase vault when
  /// TOLVAR_AGENT_FORCE_VAULT is present in the environment or no Secret Service is on the session bus.
  std::function<secrets::SecretStore(const std::filesystem::path&)> open_secrets{};
  AppClocks clocks{};
};

/// The run maps: run id to the run's cancellation source, and to its pause gate.
using RunTokens = std::unordered_map<std::string, std::stop_source>;
using RunPauses = std::unordered_map<std::string, tools::PauseGate>;

class AppState {
 public:
  /// Builds the state in this order: the data folder (resolved and created), the store
  /// "tolvar-agent.db" in it, the default workspace root (created; a failure is ignored), the settings
  /// "app_settings" (the defaults over that root when none are stored; a stored approval mode bypass_all
  /// reads as auto_safe), the price table (built-in prices plus the cached OpenRouter catalogue), the
  /// fallback state with the stored "learned_caps", the key store (chosen here, once), the approval broker
  /// (which announces requests as "approval-requested") and the emergency-stop latch, the desktop backend.
  ///
  /// Fails with the data folder's text, or with the store's text ("sqlite: {}", "json: {}") when the
  /// database cannot be opened or the settings or the learned capabilities cannot be read. A cached
  /// catalogue that cannot be read is only a lost cache: the state starts without it and logs a
  /// warning.
  [[nodiscard]] static std::expected<std::unique_ptr<AppState>, std::string> open(AppOptions options);

  /// Cancels every registered run, stops the state's tasks and waits for them and for the blocking
  /// pool. Must not run on one of the state's own tasks.
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  /// The application around the core.
  [[nodiscard]] AppHandle& app() const { return *m_app; }
  /// The clocks, ids, blocking pool and task registry every command and run of this state works with.
  [[nodiscard]] agent_core::AgentRuntime runtime();
  /// The blocking pool for key-store, desktop and file jobs.
  [[nodiscard]] base::runtime::BlockingPool& blocking_pool() { return m_pool; }
  /// The task registry of the asynchronous commands and the runs.
  [[nodiscard]] base::runtime::TaskRegistry& tasks() { return m_tasks; }
  [[nodiscard]] const AppClocks& clocks() const { return m_clocks; }

  /// Records now as the last user activity.
  void touch_activity();

  // --- Members, each under the guard named --------------------------------------------------------

  /// The application data folder. Fixed.
  std::filesystem::path data_dir;
  /// The key store's notice for the user ("Keys are kept in the passphrase vault."). Fixed.
  std::optional<std::string> secrets_notice;
  /// The database; its own connection mutex.
  std::shared_ptr<storage::LocalStore> store;
  /// The key store in use; locks of its own.
  std::shared_ptr<secrets::SecretBackend> secrets;
  /// The passphrase vault when it is the key store, else null.
  std::shared_ptr<secrets::PassphraseVault> vault;
  /// Immutable snapshots swapped by a catalogue refresh.
  std::shared_ptr<pricing::SharedPriceTable> prices;
  /// The settings' budgets and the remaining OpenRouter credit.
  std::shared_ptr<RwGuarded<usage::BudgetContext>> budget_context;
  /// The settings' approvals, extended live by always-allow answers.
  std::shared_ptr<RwGuarded<records::ApprovalPolicy>> approval_policy;
  /// Grants of approve_session answers, for every session and run until the process ends.
  std::shared_ptr<MutexGuarded<approvals::SessionGrants>> session_grants;
  /// Chain, switches, cool-downs and learned capabilities.
  std::shared_ptr<MutexGuarded<fallback::FallbackState>> fallback;
  /// The emergency-stop flag and the current stop token.
  std::shared_ptr<approvals::EStopLatch> estop_latch;
  /// The pending approval requests.
  std::shared_ptr<approvals::ApprovalBroker> broker;
  /// Live runs: inserted by the launch, removed by the run task at its end.
  std::shared_ptr<MutexGuarded<RunTokens>> run_tokens;
  std::shared_ptr<MutexGuarded<RunPauses>> run_pauses;
  /// The desktop backend with the action lock of the computer tool.
  std::shared_ptr<computer_use::DesktopHandle> desktop;
  /// The settings in force; read with settings_snapshot, replaced with persist_settings.
  RwGuarded<records::AppSettings> current_settings;
  /// Serialises the writers of the settings (saves and always-allow answers), so that no writer works
  /// from a copy another one has replaced meanwhile. Taken before any other lock of the state.
  std::mutex settings_writes;
  /// The latest OpenRouter key information fetched.
  RwGuarded<std::optional<records::OpenRouterKeyInfo>> key_info_cache;
  /// The instant of the latest user activity.
  MutexGuarded<std::optional<base::runtime::MonoTime>> last_activity;
  /// The emergency-stop hotkey registered now; none when none is.
  MutexGuarded<std::optional<std::string>> registered_hotkey;

 private:
  AppState(std::shared_ptr<AppHandle> app, AppClocks clocks) : m_app(std::move(app)), m_clocks(clocks) {}

  std::shared_ptr<AppHandle> m_app;
  AppClocks m_clocks;
  // Destroyed first: the tasks and jobs use the members above.
  base::runtime::BlockingPool m_pool;
  base::runtime::TaskRegistry m_tasks;
};

}  // namespace tolvar::app
