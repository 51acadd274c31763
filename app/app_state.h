#pragma once
// AppState: the one shared state of the application, built once at start-up and kept until the process
// ends. Every command, the tray and hotkey handlers, the run launch and every run reach it; it is made
// of services that each own their data and their lock, and the ones runs need are reference-counted
// and shared into each run's AgentConfig.
//
//   auto state = TRY(AppState::open({.app = host, .open_desktop = [] { return open_x11_desktop(); }}));
//   records::AppSettings settings = state->settings->snapshot();
//
// No caller takes a lock of the state by hand: each service below guards its own data, holds its lock
// only for the copy or update it protects, one at a time, and never across a wait. The settings are
// read and written only through the SettingsService (settings_service.h), which keeps the live copies
// (policy, budgets, fallback state) in step with them.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent-core/agent_config.h"
#include "app/app_handle.h"
#include "app/estop_audit.h"
#include "app/estop_hotkey.h"
#include "app/key_info_refresh.h"
#include "app/long_commands.h"
#include "app/lost_tool_results.h"
#include "app/run_registry.h"
#include "app/session_messages.h"
#include "app/settings_service.h"
#include "approvals/approval_broker.h"
#include "approvals/decision.h"
#include "approvals/estop_latch.h"
#include "base/runtime/blocking_pool.h"
#include "base/runtime/clock.h"
#include "base/runtime/synchronized.h"
#include "base/runtime/task_registry.h"
#include "base/runtime/uuid_source.h"
#include "computer-use/desktop_backend.h"
#include "computer-use/desktop_handle.h"
#include "pricing/shared_price_table.h"
#include "records/app_settings.h"
#include "records/openrouter_key_info.h"
#include "secrets/secret_store.h"
#include "storage/local_store.h"

namespace tolvar::app {

/// The settings key of the learned model capabilities.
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

  /// Cancels every registered run, stops the state's tasks (and those they start from then on, which
  /// start stopped) and waits for them and for the blocking pool. Must not run on one of the state's own
  /// tasks.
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

  /// Records now as the last user activity; only ever forward.
  void touch_activity();
  /// The instant of the latest user activity; none before the first.
  [[nodiscard]] std::optional<base::runtime::MonoTime> last_activity() const {
    return m_last_activity.copy();
  }

  // --- Services, each guarding its own data -----------------------------------------------------

  /// The application data folder. Fixed.
  std::filesystem::path data_dir;
  /// The key store in use, its notice for the user ("Keys are kept in the passphrase vault.") and the
  /// passphrase vault when it is the key store. Fixed; the key store has locks of its own.
  secrets::SecretStore keys;
  /// The database; its own connection mutex.
  std::shared_ptr<storage::LocalStore> store;
  /// The emergency stop's audit rows, written off the loop in order; its own thread and mutex.
  std::unique_ptr<EStopAudit> estop_audit;
  /// Immutable snapshots swapped by a catalogue refresh.
  std::shared_ptr<pricing::SharedPriceTable> prices;
  /// The settings in force with the live policy, budgets and fallback state.
  std::unique_ptr<SettingsService> settings;
  /// Grants of approve_session answers, for every session and run until the process ends.
  std::shared_ptr<base::runtime::Synchronized<approvals::SessionGrants>> session_grants;
  /// The emergency-stop flag and the current stop token.
  std::shared_ptr<approvals::EStopLatch> estop_latch;
  /// The pending approval requests.
  std::shared_ptr<approvals::ApprovalBroker> broker;
  /// Live runs, added by the launch and removed by the run task at its end, with what they show to the
  /// pages that watch them (also a page that comes back while they run).
  RunRegistry runs;
  /// How the calls went whose results a run could not store, until the next launch answers them.
  LostToolResults lost_tool_results;
  /// Where the runs store their messages and the launches read the history: the calls of live runs
  /// that wait for their results.
  std::unique_ptr<SessionMessages> session_messages;
  /// The desktop backend with the action lock of the computer tool.
  std::shared_ptr<computer_use::DesktopHandle> desktop;
  /// The emergency-stop hotkey registered now.
  EStopHotkey hotkey;
  /// The latest OpenRouter key information fetched.
  base::runtime::SharedSynchronized<std::optional<records::OpenRouterKeyInfo>> key_info_cache;
  /// The fetch of the key information under way, shared by whoever asks for one; outlives the tasks.
  KeyInfoRefresh key_info_refresh;
  /// The commands running as tasks, bounded in number; outlives the tasks.
  LongCommands long_commands;

 private:
  AppState(std::shared_ptr<AppHandle> app, AppClocks clocks)
      : hotkey(*app), m_app(std::move(app)), m_clocks(clocks) {}

  std::shared_ptr<AppHandle> m_app;
  AppClocks m_clocks;
  base::runtime::Synchronized<std::optional<base::runtime::MonoTime>> m_last_activity;
  // Destroyed first: the tasks and jobs use the members above.
  base::runtime::BlockingPool m_pool;
  base::runtime::TaskRegistry m_tasks;
};

}  // namespace tolvar::app
