/*
 * Builds the application's state with fake windows, desktop and key store, then launches an agent
 * run on it and drives it to its end. Opening the services must come first, since preparing and
 * running both work on the state they own. Approval events raised during a run travel through the
 * recording handle to the script, which answers the broker directly. Run events travel as JSON
 * text through a channel that turns them back into records for the caller's sink.
 */
#include "testing/whole_run.h"

#include <utility>

#include "app/settings_service.h"
#include "base/json/json.h"
#include "base/try.h"
#include "providers/factory/build_provider.h"
#include "secrets/secret_store.h"
#include "testing/desktop_fake.h"
#include "testing/memory_secrets.h"
#include "testing/recording_app_handle.h"

namespace tolvar::testing {

// ---------------------------------------------------------------------------------------------------
// Services

void ScriptedApprovals::announce(const records::ApprovalRequest& request) {
  // The broker announces with its lock released, so the answer can be handed over from here.
  if (auto answer = next_answer(request); answer) {
    // The script's answer is already taken at this point, so it is dropped if the broker no longer
    // exists.
    if (auto broker = m_broker.lock()) (void)broker->resolve_approval(request.id, std::move(*answer));
  }
}

std::expected<std::unique_ptr<RunServices>, std::string> RunServices::open(
    const std::filesystem::path& data_folder, RunClocks clocks) {
  auto handle = std::make_shared<RecordingAppHandle>();
  auto keys = std::make_shared<MemorySecrets>();
  // The opener captures the one key store and ignores the folder it is given, so keys stay in
  // memory and repeated opens share them.
  app::AppOptions options{.app = handle,
                          .open_desktop = [] { return std::make_shared<RecordingDesktop>(); },
                          .data_folder = data_folder,
                          .default_workspace_root = [] { return std::nullopt; },
                          .open_secrets =
                              [keys](const std::filesystem::path&) {
                                return secrets::SecretStore{
                                    .notice = std::nullopt, .backend = keys, .vault = nullptr};
                              },
                          .clocks = clocks};
  auto state = app::AppState::open(std::move(options));
  if (!state) return std::unexpected(state.error());

  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<RunServices> services(new RunServices());
  services->m_state = std::move(*state);
  app::AppState& shared = *services->m_state;
  services->store = shared.store;
  services->policy = shared.settings->policy();
  services->session_grants = shared.session_grants;
  services->estop_latch = shared.estop_latch;
  services->prices = shared.prices;
  services->budget_context = shared.settings->budget_context();
  services->fallback = shared.settings->fallback();
  services->approver = std::make_shared<ScriptedApprovals>(shared.broker);
  // Capturing the script weakly keeps the handle from prolonging its life. An event that arrives
  // after the script is gone, or whose payload cannot be read as a request, is left unanswered.
  handle->on_event([approvals = std::weak_ptr(services->approver)](const AppEvent& event) {
    if (event.name != "approval-requested") return;
    auto request = base::json::from_stored<records::ApprovalRequest>(event.payload);
    auto scripted = approvals.lock();
    if (request && scripted) scripted->announce(*request);
  });
  return services;
}

records::AppSettings RunServices::settings() const {
  return m_state->settings->snapshot();
}

void RunServices::use_settings(records::AppSettings settings) {
  (void)m_state->settings->persist(std::move(settings));
}

agent_core::AgentRuntime RunServices::runtime() {
  return m_state->runtime();
}

void RunServices::join_background_tasks() {
  (void)m_state->tasks().join_all();
}

// ---------------------------------------------------------------------------------------------------
// Launch

std::expected<PreparedRun, std::string> prepare_run(RunServices& services, RunLaunch launch) {
  PreparedRun run = TRY(app::prepare_launch(services.state(), launch.session_id, std::move(launch.text), {},
                                            std::move(launch.model)));
  // Must follow the launch, which fills in the task's configuration, and precede the run, which
  // then calls only the caller's clients.
  run.task.config.providers = std::move(launch.providers);
  // Only an absent value keeps the launch's own waits; an empty list is a value too and replaces
  // them.
  if (launch.reconcile_delays) run.task.config.reconcile_delays = std::move(*launch.reconcile_delays);
  return run;
}

namespace {

// The window's end of the run's channel: every message read back into its event, for `front_end`.
class SinkChannel final : public app::EventChannel {
 public:
  explicit SinkChannel(agent_core::RunEventSink& front_end) : m_front_end(front_end) {}
  // A message that does not parse back into an event never reaches the sink and is reported as a
  // failed send.
  bool send(std::string message) override {
    auto event = base::json::from_stored<records::AgentEvent>(message);
    if (!event) return false;
    m_front_end.send_event(std::move(*event));
    return true;
  }

 private:
  // Not owned, so the caller's sink has to outlive the channel.
  agent_core::RunEventSink& m_front_end;
};

}  // namespace

void run_to_end(RunServices& services, PreparedRun run, agent_core::RunEventSink& front_end) {
  app::run_launched(services.state(), std::move(run), std::make_shared<SinkChannel>(front_end));
}

agent_core::ProviderMap provider_map(records::ProviderId provider, std::string base_url,
                                     std::optional<std::string> api_key, bool attribution) {
  agent_core::ProviderMap providers;
  // The map has this single entry, so a chain entry naming another provider has no client in it.
  providers[provider] = providers::build_provider(
      provider, providers::ProviderConfig{.base_url = std::move(base_url),
                                          .api_key = std::move(api_key),
                                          .connect_timeout = std::chrono::seconds(15),
                                          .attribution = attribution});
  return providers;
}

}  // namespace tolvar::testing
