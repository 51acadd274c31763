#pragma once
// A whole agent run over the real pieces, launched and run by the application shell itself (app/): its
// state built as start-up builds it over a data folder, the launch (the user message stored, the chain,
// the tools, the system prompt, the run registry) and the run task with its event sink (finished messages
// stored, a changed policy saved, the learned capabilities saved). What is test-specific: the windows,
// desktop and key store are fakes, approval requests are answered from a script, the provider clients
// are the caller's, the run runs on the calling thread and its events reach a sink of the caller's.
//
//   auto services = RunServices::open(data_folder).value();   // the application's state, built at start-up
//   records::AppSettings settings = services->settings();
//   settings.workspace_roots = {workspace};
//   settings.fallback.chain = {{ProviderId::OpenRouter, "vendor/model-1"}};
//   services->use_settings(settings);
//   auto session = services->store->insert_session("New chat").value();
//   auto run = prepare_run(*services, {.session_id = session.id, .text = "Hello",
//                                      .providers = provider_map(...)}).value();
//   RecordingEventSink events;
//   run_to_end(*services, std::move(run), events);   // blocks until run_finished
//
// For tests and test probes; the application's own launch lives in the shell.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent-core/agent_config.h"
#include "agent-core/run_event_sink.h"
#include "agent-core/run_task.h"
#include "app/app_state.h"
#include "app/run_launch.h"
#include "approvals/decision.h"
#include "approvals/estop_latch.h"
#include "base/runtime/blocking_pool.h"
#include "base/runtime/clock.h"
#include "base/runtime/synchronized.h"
#include "base/runtime/task_registry.h"
#include "base/runtime/uuid_source.h"
#include "fallback/fallback_state.h"
#include "pricing/shared_price_table.h"
#include "records/app_settings.h"
#include "records/approval.h"
#include "records/approval_policy.h"
#include "records/approval_response.h"
#include "records/fallback_config.h"
#include "records/provider_id.h"
#include "storage/local_store.h"
#include "testing/agent_fakes.h"
#include "usage/budget_context.h"

namespace tolvar::testing {

/// Where the services take the time and new ids from: the real clocks and random ids by default; tests
/// hand in a ManualClock and a counting source, which must outlive the services.
using RunClocks = app::AppClocks;

/// The user at the approval dialog, answering from a script: every "approval-requested" the windows
/// receive takes the next answer (deny when the script is used up; a nullopt answer leaves the request
/// waiting).
class ScriptedApprovals : public ApprovalScript {
 public:
  explicit ScriptedApprovals(std::weak_ptr<approvals::ApprovalBroker> broker) : m_broker(std::move(broker)) {}

  /// Answers `request` from the script.
  void announce(const records::ApprovalRequest& request);

 private:
  // Weak: the broker's notifier reaches this object through the application handle.
  std::weak_ptr<approvals::ApprovalBroker> m_broker;
};

/// The application's state (app::AppState, built as start-up builds it) over one data folder, with
/// fakes for what surrounds the core: the windows (a recording handle whose approval requests are
/// answered from a script), the desktop and the key store (in memory). The members below are the
/// state's own shared objects.
class RunServices {
 public:
  /// Builds the state over `data_folder` (created when missing): the stored settings, or the defaults
  /// with the folder "workspace" of the data folder as the workspace root when none are stored; the
  /// built-in prices plus the cached OpenRouter catalogue; the fallback state with the stored learned
  /// capabilities. Fails with start-up's error text.
  [[nodiscard]] static std::expected<std::unique_ptr<RunServices>, std::string> open(
      const std::filesystem::path& data_folder, RunClocks clocks = {});

  RunServices(const RunServices&) = delete;
  RunServices& operator=(const RunServices&) = delete;

  /// A copy of the settings in force.
  [[nodiscard]] records::AppSettings settings() const;
  /// Saves `settings` and makes them the settings in force, as saving them does in the application.
  void use_settings(records::AppSettings settings);

  /// The runtime every run of these services works with.
  [[nodiscard]] agent_core::AgentRuntime runtime();
  /// Waits until the background tasks (the cost reconciliations) have ended.
  void join_background_tasks();
  [[nodiscard]] app::AppState& state() { return *m_state; }

  std::shared_ptr<storage::LocalStore> store;
  std::shared_ptr<base::runtime::SharedSynchronized<records::ApprovalPolicy>> policy;
  std::shared_ptr<base::runtime::Synchronized<approvals::SessionGrants>> session_grants;
  std::shared_ptr<approvals::EStopLatch> estop_latch;
  /// The script that answers the state's broker.
  std::shared_ptr<ScriptedApprovals> approver;
  std::shared_ptr<pricing::SharedPriceTable> prices;
  std::shared_ptr<base::runtime::SharedSynchronized<usage::BudgetContext>> budget_context;
  std::shared_ptr<base::runtime::Synchronized<fallback::FallbackState>> fallback;

 private:
  RunServices() = default;

  std::unique_ptr<app::AppState> m_state;
};

/// What one launch is asked for.
struct RunLaunch {
  std::string session_id{};
  /// The typed message; kept as given, refused when it is blank.
  std::string text{};
  /// The model the user picked: moved to the front of the settings' chain, as the launch does.
  std::optional<records::ChainEntry> model{};
  /// The clients the run may call.
  agent_core::ProviderMap providers{};
  /// Test-only: other waits of the cost reconciliation than 5 s, 25 s and 90 s.
  std::optional<std::vector<std::chrono::nanoseconds>> reconcile_delays{};
};

/// A launched run that has not started yet, with the source of the run's own token (what stop_run
/// stops).
using PreparedRun = app::PreparedRun;

/// The application's launch (app::prepare_launch) up to the moment its task would be spawned, with what
/// is test-specific on top: the caller's provider clients instead of those of the settings and stored
/// keys, and other reconcile waits when given. Fails with the launch's text.
[[nodiscard]] std::expected<PreparedRun, std::string> prepare_run(RunServices& services, RunLaunch launch);

/// Runs `run` to its end on the calling thread, as its task does (app::run_launched: finished messages
/// stored, a changed policy saved, the learned capabilities saved, the run registry cleaned up), with every
/// event read back from the JSON the window would receive and handed to `front_end`, in order. Returns
/// after run_finished; cost reconciliations the run started go on in the state's task registry.
void run_to_end(RunServices& services, PreparedRun run, agent_core::RunEventSink& front_end);

/// A provider map holding the client of `provider` at `base_url` (build_provider), with a 15 s connect
/// time-out, as the application builds it from the provider's settings.
[[nodiscard]] agent_core::ProviderMap provider_map(records::ProviderId provider, std::string base_url,
                                                   std::optional<std::string> api_key, bool attribution);

}  // namespace tolvar::testing
