#include "app/session_commands.h"

#include <mutex>
#include <utility>

#include "app/blocking_job.h"
#include "app/estop_hotkey.h"
#include "app/settings_store.h"
#include "app/shortcut/shortcut.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "base/time/rfc3339.h"
#include "base/try.h"

namespace tolvar::app {

namespace {

template <typename T>
std::expected<T, std::string> with_text(std::expected<T, storage::StorageError> result) {
  if (!result) return std::unexpected(result.error().text());
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

std::optional<std::string> registered_hotkey(const AppState& state) {
  std::lock_guard lock(state.registered_hotkey.mutex);
  return state.registered_hotkey.value;
}

}  // namespace

std::expected<records::SessionSummary, std::string> create_session(AppState& state, std::string_view title) {
  std::string_view trimmed = base::text::trim_white_space(title);
  return with_text(state.store->insert_session(trimmed.empty() ? "New chat" : trimmed));
}

std::expected<std::vector<records::SessionSummary>, std::string> list_sessions(AppState& state) {
  return with_text(state.store->query_sessions());
}

std::expected<std::string, std::string> load_session(AppState& state, std::string_view session_id) {
  // The stored texts already are the reply's form: they are copied, not decoded and written again.
  return with_text(state.store->load_messages_json(session_id));
}

std::expected<void, std::string> delete_session(AppState& state, std::string_view session_id) {
  return with_text(state.store->remove_session(session_id));
}

records::AppSettings get_settings(const AppState& state) {
  return settings_snapshot(state);
}

std::expected<void, std::string> save_settings(AppState& state, records::AppSettings settings) {
  const bool hotkey_changed = settings.estop_hotkey != settings_snapshot(state).estop_hotkey;
  if (hotkey_changed) {
    if (auto shortcut = parse_shortcut(settings.estop_hotkey); !shortcut)
      return std::unexpected(std::move(shortcut.error()));
  }
  TRY(check_settings(settings));
  std::string hotkey = settings.estop_hotkey;
  TRY(persist_settings(state, std::move(settings)));
  if (hotkey_changed) TRY(register_estop_shortcut(state, hotkey));
  return {};
}

records::AppInfo app_info(const AppState& state) {
  std::shared_ptr<const pricing::PriceTable> prices = state.prices->snapshot();
  records::AppInfo info;
  info.version = std::string(kAppVersion);
  info.data_dir = base::text::decode_utf8_lossy(state.data_dir.native());
  info.secrets_backend = std::string(state.secrets->backend_name());
  info.secrets_warning = state.secrets_notice;
  info.price_table_as_of = prices->static_table.asOf;
  if (prices->openrouter_fetched_at)
    info.openrouter_models_fetched_at = base::time::to_rfc3339_utc(*prices->openrouter_fetched_at);
  info.estop_latched = state.estop_latch->latched();
  info.platform = std::string(kPlatform);
  if (state.vault) info.vault_state = state.vault->vault_state();
  info.computer_available = true;
  info.estop_hotkey = registered_hotkey(state);
  return info;
}

std::expected<records::ComputerInfoReply, std::string> computer_info(AppState& state, std::stop_token token) {
  std::optional<std::string> hotkey = registered_hotkey(state);
  auto [info, monitors] = TRY(run_blocking(
      state,
      [desktop = state.desktop->backend] {
        return std::pair(desktop->describe_backend(), desktop->list_monitors());
      },
      std::move(token)));
  records::ComputerInfoReply reply{
      .available = true, .info = std::move(info), .estop_hotkey = std::move(hotkey)};
  if (monitors)
    reply.monitors = std::move(*monitors);
  else
    reply.error = std::move(monitors).error();
  return reply;
}

}  // namespace tolvar::app
