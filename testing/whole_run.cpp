#include "testing/whole_run.h"

#include <system_error>
#include <utility>
#include <variant>

#include "agent-core/system_prompt.h"
#include "base/text/white_space.h"
#include "providers/factory/build_provider.h"
#include "records/message.h"
#include "records/model_caps.h"
#include "records/part.h"
#include "tools/builtin/builtin_tools.h"
#include "tools/fs/workspace_path.h"
#include "tools/pause_gate.h"
#include "tools/shell/shell_tool.h"

namespace tolvar::testing {

namespace {

constexpr std::string_view kSettingsKey = "app_settings";
constexpr std::string_view kLearnedCapsKey = "learned_caps";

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
    (void)m_store->save_setting(kLearnedCapsKey, *caps);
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

std::expected<std::unique_ptr<RunServices>, std::string> RunServices::open(
    const std::filesystem::path& data_folder, RunClocks clocks) {
  auto store = storage::open_store(data_folder / storage::kDatabaseFileName,
                                   storage::LocalStore::Services{.clock = clocks.utc, .uuids = clocks.uuids});
  if (!store) return std::unexpected(store.error().text());

  std::unique_ptr<RunServices> services(new RunServices(clocks));
  services->store = std::move(*store);

  auto stored = services->store->load_setting<records::AppSettings>(kSettingsKey);
  if (!stored) return std::unexpected(stored.error().text());
  records::AppSettings settings;
  if (*stored) {
    settings = std::move(**stored);
  } else {
    const std::filesystem::path root = data_folder / "workspace";
    std::error_code ignored;
    std::filesystem::create_directories(root, ignored);
    settings = records::AppSettings::defaults(root.string());
  }

  {
    pricing::PriceTable prices = pricing::load_static_prices();
    auto catalog = services->store->load_price_catalog();
    if (!catalog) return std::unexpected(catalog.error().text());
    if (*catalog) pricing::set_openrouter_catalog(prices, **catalog);
    services->prices = std::make_shared<pricing::SharedPriceTable>(std::move(prices));
  }
  {
    std::lock_guard lock(services->fallback->mutex);
    services->fallback->value = fallback::new_fallback_state(settings.fallback);
    services->fallback->value.jitter = fallback::clock_and_pid_jitter(*clocks.monotonic);
    auto learned = services->store->load_setting<records::LearnedCapsMap>(kLearnedCapsKey);
    if (!learned) return std::unexpected(learned.error().text());
    if (*learned) services->fallback->value.learned_caps = std::move(**learned);
  }
  services->use_settings(std::move(settings));
  return services;
}

RunServices::~RunServices() {
  m_tasks.request_stop_all();
  (void)m_tasks.join_all();
  m_pool.shutdown();
}

records::AppSettings RunServices::settings() const {
  std::lock_guard lock(m_settings_mutex);
  return m_settings;
}

void RunServices::use_settings(records::AppSettings settings) {
  {
    std::unique_lock lock(policy->mutex);
    policy->value = settings.approvals;
  }
  {
    std::unique_lock lock(budget_context->mutex);
    budget_context->value.budgets = settings.budgets;
  }
  {
    std::lock_guard lock(fallback->mutex);
    fallback::update_fallback_chain(fallback->value, settings.fallback);
  }
  std::lock_guard lock(m_settings_mutex);
  m_settings = std::move(settings);
}

void RunServices::persist_policy(const records::ApprovalPolicy& changed) {
  std::lock_guard lock(m_settings_mutex);
  m_settings.approvals = changed;
  (void)store->save_setting(kSettingsKey, m_settings);
}

agent_core::AgentRuntime RunServices::runtime() {
  return agent_core::AgentRuntime{.utc_clock = m_clocks.utc,
                                  .monotonic_clock = m_clocks.monotonic,
                                  .uuids = m_clocks.uuids,
                                  .blocking_pool = &m_pool,
                                  .tasks = &m_tasks};
}

void RunServices::join_background_tasks() {
  (void)m_tasks.join_all();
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
                                             .approver = services.approver,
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
