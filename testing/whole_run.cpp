#include "testing/whole_run.h"

#include <system_error>
#include <utility>
#include <variant>

#include "agent-core/system_prompt.h"
#include "app/settings_store.h"
#include "base/json/json.h"
#include "base/text/white_space.h"
#include "providers/factory/build_provider.h"
#include "records/message.h"
#include "records/model_caps.h"
#include "records/part.h"
#include "secrets/secret_store.h"
#include "testing/desktop_fake.h"
#include "testing/memory_secrets.h"
#include "testing/recording_app_handle.h"
#include "tools/builtin/builtin_tools.h"
#include "tools/fs/workspace_path.h"
#include "tools/pause_gate.h"
#include "tools/shell/shell_tool.h"

namespace tolvar::testing {

namespace {

// The run task's host without windows or run maps: only the learned capabilities have somewhere to go.
class StoreRunHost final : public agent_core::RunHost {
 public:
  explicit StoreRunHost(std::shared_ptr<storage::LocalStore> store) : m_store(std::move(store)) {}

  void emit_run_status(std::string_view, bool, std::uint32_t, std::optional<std::string>, bool) override {}
  void save_learned_caps(std::string_view caps_json) override {
    // The map arrives as its JSON text; the store writes the record, so read it back first. The run
    // wrote it, so it reads; a failure is dropped like a failed save.
    auto caps = records::parse_learned_caps(caps_json);
    if (!caps) return;
    (void)m_store->save_setting(app::kLearnedCapsKey, *caps);
  }
  void remove_run(std::string_view) override {}
  void touch_activity() override {}
  void refresh_key_info() override {}

 private:
  std::shared_ptr<storage::LocalStore> m_store;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Services

void ScriptedApprovals::add_answer(std::optional<records::ApprovalResponse> answer) {
  std::lock_guard lock(m_mutex);
  m_answers.push_back(std::move(answer));
}

std::vector<records::ApprovalRequest> ScriptedApprovals::requests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

void ScriptedApprovals::announce(const records::ApprovalRequest& request) {
  std::optional<records::ApprovalResponse> answer = records::approval_response::Deny{};
  {
    std::lock_guard lock(m_mutex);
    m_requests.push_back(request);
    if (!m_answers.empty()) {
      answer = std::move(m_answers.front());
      m_answers.pop_front();
    }
  }
  // The broker announces with its lock released, so the answer can be handed over from here.
  if (auto broker = m_broker.lock(); broker && answer)
    (void)broker->resolve_approval(request.id, std::move(*answer));
}

std::expected<std::unique_ptr<RunServices>, std::string> RunServices::open(
    const std::filesystem::path& data_folder, RunClocks clocks) {
  auto handle = std::make_shared<RecordingAppHandle>();
  auto keys = std::make_shared<MemorySecrets>();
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

  std::unique_ptr<RunServices> services(new RunServices());
  services->m_state = std::move(*state);
  app::AppState& shared = *services->m_state;
  services->store = shared.store;
  services->policy = shared.approval_policy;
  services->session_grants = shared.session_grants;
  services->estop_latch = shared.estop_latch;
  services->prices = shared.prices;
  services->budget_context = shared.budget_context;
  services->fallback = shared.fallback;
  services->approver = std::make_shared<ScriptedApprovals>(shared.broker);
  handle->on_event([approvals = std::weak_ptr(services->approver)](const AppEvent& event) {
    if (event.name != "approval-requested") return;
    auto request = base::json::from_stored<records::ApprovalRequest>(event.payload);
    auto scripted = approvals.lock();
    if (request && scripted) scripted->announce(*request);
  });
  return services;
}

records::AppSettings RunServices::settings() const {
  return app::settings_snapshot(*m_state);
}

void RunServices::use_settings(records::AppSettings settings) {
  (void)app::persist_settings(*m_state, std::move(settings));
}

void RunServices::persist_policy(const records::ApprovalPolicy& changed) {
  (void)app::persist_policy_change(*m_state, changed);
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
  if (services.estop_latch->latched())
    return std::unexpected("Emergency stop is active. Click Resume first.");
  if (base::text::trim_white_space(launch.text).empty()) return std::unexpected("empty message");

  const agent_core::AgentRuntime runtime = services.runtime();
  // The text is stored as given, untrimmed; the id comes from the runtime's source like the run's own.
  const records::Message user{.id = agent_core::new_uuid_text(runtime),
                              .role = records::Role::User,
                              .parts = {records::part::Text{std::move(launch.text)}}};
  if (auto appended = services.store->append_message(launch.session_id, std::span(&user, 1)); !appended)
    return std::unexpected(appended.error().text());
  auto history = services.store->load_messages(launch.session_id);
  if (!history) return std::unexpected(history.error().text());

  const records::AppSettings settings = services.settings();
  {
    std::lock_guard lock(services.fallback->mutex);
    fallback::update_fallback_chain(services.fallback->value,
                                    records::pin_chosen_model(settings.fallback, launch.model));
  }

  agent_core::AgentConfig config;
  if (launch.reconcile_delays) config.reconcile_delays = std::move(*launch.reconcile_delays);
  config.limits.max_steps = settings.max_steps;
  config.limits.max_tokens = settings.max_tokens;
  config.tools = tools::builtin_tools();
  if (settings.shell.enabled) {
    tools::shell::ShellRuntime shell_runtime{
        .clock = runtime.monotonic_clock,
        .emergency_stop_latched = [latch = services.estop_latch] { return latch->latched(); }};
    tools::register_tool(config.tools,
                         std::make_shared<tools::shell::ShellTool>(settings.shell, std::move(shell_runtime)));
  }
  config.tool_context.workspace_roots = tools::fs::absolutize_roots(settings.workspace_roots);
  config.tool_context.pause = tools::new_pause_gate();
  config.system_prompt = agent_core::build_system_prompt(
      tools::tool_names(config.tools), config.tool_context.workspace_roots, runtime.utc_clock->now());
  config.providers = std::move(launch.providers);
  config.shared = agent_core::SharedServices{.policy = services.policy,
                                             .session_grants = services.session_grants,
                                             .estop_latch = services.estop_latch,
                                             .approver = services.state().broker,
                                             .prices = services.prices,
                                             .budget_context = services.budget_context,
                                             .usage_store = services.store,
                                             .fallback = services.fallback,
                                             .recorder = services.store};
  config.runtime = runtime;

  PreparedRun run;
  run.task.identity = agent_core::RunIdentity{.session_id = std::move(launch.session_id),
                                              .run_id = agent_core::new_uuid_text(runtime)};
  run.task.config = std::move(config);
  run.task.history = std::move(*history);
  run.task.run_token = run.stop.get_token();
  return run;
}

// ---------------------------------------------------------------------------------------------------
// The run

void StoreEventSink::send_event(records::AgentEvent event) {
  if (const auto* done = std::get_if<records::agent_event::MessageDone>(&event)) {
    (void)m_services.store->append_message(m_session_id, std::span(&done->message, 1));
  } else if (const auto* changed = std::get_if<records::agent_event::PolicyChanged>(&event)) {
    m_services.persist_policy(changed->policy);
  }
  m_front_end.send_event(std::move(event));
}

void run_to_end(RunServices& services, PreparedRun run, agent_core::RunEventSink& front_end) {
  StoreEventSink sink(services, run.task.identity.session_id, front_end);
  StoreRunHost host(services.store);
  agent_core::run_agent_task(host, sink, std::move(run.task));
}

agent_core::ProviderMap provider_map(records::ProviderId provider, std::string base_url,
                                     std::optional<std::string> api_key, bool attribution) {
  agent_core::ProviderMap providers;
  providers[provider] = providers::build_provider(
      provider, providers::ProviderConfig{.base_url = std::move(base_url),
                                          .api_key = std::move(api_key),
                                          .connect_timeout = std::chrono::seconds(15),
                                          .attribution = attribution});
  return providers;
}

}  // namespace tolvar::testing
