#include "app/app_state.h"

#include <malloc.h>

#include <cassert>
#include <system_error>
#include <utility>

#include "base/json/json.h"
#include "base/log.h"
#include "base/try.h"
#include "pricing/price_table.h"
#include "records/approval.h"
#include "records/model_caps.h"
#include "storage/data_folder.h"

namespace tolvar::app {

namespace {

std::expected<std::filesystem::path, std::string> prepare_data_folder(
    const std::optional<std::filesystem::path>& given) {
  if (!given) return storage::resolve_data_folder();
  TRY(storage::create_private_folders(*given));
  return *given;
}

// The folder "TolvarAgent" of the user's profile folder, else "workspace" in the data folder; created
// when missing, and listed in the default settings even when that fails.
std::filesystem::path prepare_workspace_root(const AppOptions& options,
                                             const std::filesystem::path& data_dir) {
  std::optional<std::filesystem::path> root =
      options.default_workspace_root ? options.default_workspace_root() : std::nullopt;
  if (!root) root = data_dir / "workspace";
  std::error_code ignored;
  std::filesystem::create_directories(*root, ignored);
  return *root;
}

// A stored bypass_all holds only until the next start: the application always starts at most in
// auto_safe. The stored row keeps what it says until the next save.
records::AppSettings normalised(records::AppSettings settings) {
  if (settings.approvals.global == records::GlobalMode::BypassAll)
    settings.approvals.global = records::GlobalMode::AutoSafe;
  return settings;
}

// The built-in prices and the cached OpenRouter catalogue. The catalogue is only a cache of what a
// refresh fetches again: a row that no longer reads (an older program's form, a damaged value) must
// not keep the application from starting.
pricing::PriceTable load_prices(storage::LocalStore& store) {
  pricing::PriceTable prices = pricing::load_static_prices();
  auto catalog = store.load_price_catalog();
  if (!catalog) {
    base::logger("app")->warn("cached OpenRouter catalog not loaded: {}", catalog.error().text());
    return prices;
  }
  if (*catalog) pricing::set_openrouter_catalog(prices, **catalog);
  return prices;
}

}  // namespace

std::expected<std::unique_ptr<AppState>, std::string> AppState::open(AppOptions options) {
  assert(options.app && "AppState needs the application handle");
  assert(options.open_desktop && "AppState needs a desktop backend");

  // glibc sets its allocator up at the first call into it, which two threads must not make at once.
  // Under a sanitizer, whose allocator replaces glibc's, that first call is a malloc_trim after a long
  // answer, and runs that end together (at a quit) crashed there. Made here, before the state has a
  // thread of its own.
  (void)::malloc_trim(0);
  std::unique_ptr<AppState> state(new AppState(options.app, options.clocks));
  state->data_dir = TRY(prepare_data_folder(options.data_folder));

  auto store = storage::open_store(
      state->data_dir / storage::kDatabaseFileName,
      storage::LocalStore::Services{
          .clock = options.clocks.utc, .uuids = options.clocks.uuids, .monotonic = options.clocks.monotonic});
  if (!store) return std::unexpected(store.error().text());
  state->store = std::move(*store);
  state->estop_audit = std::make_unique<EStopAudit>(state->store);
  state->session_messages = std::make_unique<SessionMessages>(state->store);

  const std::filesystem::path root = prepare_workspace_root(options, state->data_dir);
  auto stored = state->store->load_setting<records::AppSettings>(kSettingsKey);
  if (!stored) return std::unexpected(stored.error().text());
  records::AppSettings settings = normalised(*stored ? std::move(**stored) : default_settings_for(root));

  state->prices = std::make_shared<pricing::SharedPriceTable>(load_prices(*state->store));

  fallback::FallbackState fallback = fallback::new_fallback_state(settings.fallback);
  fallback.jitter = fallback::clock_and_pid_jitter(*options.clocks.monotonic);
  auto learned = state->store->load_setting<records::LearnedCapsMap>(kLearnedCapsKey);
  if (!learned) return std::unexpected(learned.error().text());
  if (*learned) fallback.learned_caps = std::move(**learned);

  secrets::SecretStore secret_store =
      options.open_secrets ? options.open_secrets(state->data_dir)
                           : secrets::open_secret_store(state->data_dir, secrets::choose_key_store());
  state->keys = std::move(secret_store);

  // The notifier holds the handle, not the state: the broker lives inside the state.
  state->broker =
      approvals::new_approval_broker([app = options.app](const records::ApprovalRequest& request) {
        app->emit("approval-requested", base::json::to_json(request));
      });
  state->session_grants = std::make_shared<base::runtime::Synchronized<approvals::SessionGrants>>();
  state->estop_latch = approvals::new_estop_latch();
  state->settings = std::make_unique<SettingsService>(state->store, std::move(settings), std::move(fallback));

  state->desktop = std::make_shared<computer_use::DesktopHandle>(options.open_desktop());
  return state;
}

AppState::~AppState() {
  // Another process may hold the database locked (a backup, the sqlite3 program open on it): what is
  // still to be written, the last messages of the runs stopped now and the stop's own rows among it,
  // waits for the lock one busy limit in all, not one per write, and what could not be stored is logged.
  if (store) store->end_busy_waits(storage::kBusyTimeout);
  runs.stop_all();
  // Closed, not only stopped: the runs stopped here end after this, and what they start at their end
  // (the key information's refresh) must not hold the program's end.
  m_tasks.close();
  (void)m_tasks.join_all();
  m_pool.shutdown();
}

agent_core::AgentRuntime AppState::runtime() {
  return agent_core::AgentRuntime{.utc_clock = m_clocks.utc,
                                  .monotonic_clock = m_clocks.monotonic,
                                  .uuids = m_clocks.uuids,
                                  .blocking_pool = &m_pool,
                                  .tasks = &m_tasks};
}

void AppState::touch_activity() {
  const base::runtime::MonoTime now = m_clocks.monotonic->now();
  // Only ever forward: a stamp taken earlier but stored later must not move it back.
  m_last_activity.with_lock([&](std::optional<base::runtime::MonoTime>& last) {
    if (!last || *last < now) last = now;
  });
}

}  // namespace tolvar::app
