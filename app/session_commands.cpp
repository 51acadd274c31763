/*
 * Carries out the session, settings and information commands as free functions that keep no state
 * of their own: each works on the services passed in and answers a value or an error text. The
 * session functions hand the store's results on through one helper that turns a storage error into
 * text. Saving settings is the order-sensitive one: it checks everything first, then persists,
 * then registers the hotkey. The two information functions gather readings from several services
 * into one record.
 */
#include "app/session_commands.h"

#include <utility>

#include "app/blocking_job.h"
#include "app/shortcut/shortcut.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "base/time/rfc3339.h"
#include "base/try.h"

namespace tolvar::app {

namespace {

// Moves a success through unchanged and replaces a StorageError by its text. The void case needs
// its own branch because there is no value to move out of `result`.
template <typename T>
std::expected<T, std::string> with_text(std::expected<T, storage::StorageError> result) {
  if (!result) return std::unexpected(result.error().text());
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

}  // namespace

std::expected<records::SessionSummary, std::string> create_session(storage::LocalStore& store,
                                                                   std::string_view title) {
  // `trimmed` is a view into `title`, so nothing is copied here; a title of "  Plan " is stored as
  // "Plan".
  std::string_view trimmed = base::text::trim_white_space(title);
  return with_text(store.insert_session(trimmed.empty() ? "New chat" : trimmed));
}

std::expected<std::vector<records::SessionSummary>, std::string> list_sessions(storage::LocalStore& store) {
  return with_text(store.query_sessions());
}

std::expected<std::string, std::string> load_session(storage::LocalStore& store,
                                                     std::string_view session_id) {
  // The stored texts already are the reply's form: they are copied, not decoded and written again.
  return with_text(store.load_messages_json(session_id));
}

std::expected<void, std::string> load_session(storage::LocalStore& store, std::string_view session_id,
                                              const storage::JsonPieceSink& sink) {
  return with_text(store.load_messages_json(session_id, sink));
}

std::expected<std::string, std::string> load_session_page(storage::LocalStore& store,
                                                          std::string_view session_id,
                                                          const MessagePage& page) {
  // `after_id` wins when both ids are set. `before_id` is passed on still optional, so the store
  // sees whether one was given.
  if (page.after_id)
    return with_text(store.load_messages_after_json(session_id, *page.after_id, page.limit, page.pictures));
  return with_text(store.load_message_page_json(session_id, page.before_id, page.limit, page.pictures));
}

std::expected<void, std::string> delete_session(SessionMessages& messages, RunRegistry& runs,
                                                std::string_view session_id) {
  // Marked deleted before the runs are stopped: a run launched meanwhile either is among those stopped
  // or finds the mark once registered (prepare_launch).
  TRY(with_text(messages.delete_chat(session_id)));
  runs.stop_session(session_id);
  return {};
}

records::AppSettings get_settings(const SettingsService& settings) {
  return settings.snapshot();
}

std::expected<void, std::string> save_settings(SettingsService& settings, EStopHotkey& hotkey,
                                               records::AppSettings changed) {
  // Compared before persist, since afterwards the snapshot would already hold the new text and no
  // change would show.
  const bool hotkey_changed = changed.estop_hotkey != settings.snapshot().estop_hotkey;
  if (hotkey_changed) {
    // Parsed only for its error: the parsed shortcut is dropped and register_text is given the
    // text again. An unchanged hotkey skips this step.
    if (auto shortcut = parse_shortcut(changed.estop_hotkey); !shortcut)
      return std::unexpected(std::move(shortcut.error()));
  }
  TRY(check_settings(changed));
  // Copied because persist takes `changed` by move, and the text is still needed for the
  // registration after it.
  std::string text = changed.estop_hotkey;
  TRY(settings.persist(std::move(changed)));
  if (hotkey_changed) TRY(hotkey.register_text(text));
  return {};
}

records::AppInfo app_info(const AppInfoSources& sources) {
  // One snapshot serves both price fields below, so they describe the same table, and the pointer
  // keeps it alive meanwhile.
  std::shared_ptr<const pricing::PriceTable> prices = sources.prices.snapshot();
  records::AppInfo info;
  info.version = std::string(kAppVersion);
  // A Linux path is plain bytes and need not be valid UTF-8, hence the lossy decoding.
  info.data_dir = base::text::decode_utf8_lossy(sources.data_dir.native());
  info.secrets_backend = std::string(sources.keys.backend->backend_name());
  info.secrets_warning = sources.keys.notice;
  info.price_table_as_of = prices->static_table.asOf;
  if (prices->openrouter_fetched_at)
    info.openrouter_models_fetched_at = base::time::to_rfc3339_utc(*prices->openrouter_fetched_at);
  info.estop_latched = sources.estop_latch.latched();
  info.platform = std::string(kPlatform);
  // Without a vault the field keeps its default.
  if (sources.keys.vault) info.vault_state = sources.keys.vault->vault_state();
  info.computer_available = true;
  info.estop_hotkey = sources.hotkey.registered();
  return info;
}

std::expected<records::ComputerInfoReply, std::string> computer_info(
    base::runtime::BlockingPool& pool, std::shared_ptr<computer_use::DesktopBackend> desktop,
    const EStopHotkey& hotkey, std::stop_token token) {
  // Read once, before the job runs, so the registered hotkey and its error come from the same
  // status; a change during the job does not show in the reply.
  EStopHotkey::Status shortcut = hotkey.status();
  // TRY returns early only when the job itself fails. `monitors` is a result of its own inside the
  // pair, so a failed listing still reaches the reply below.
  auto [info, monitors] = TRY(run_blocking(
      pool,
      [desktop = std::move(desktop)] {
        return std::pair(desktop->describe_backend(), desktop->list_monitors());
      },
      std::move(token)));
  records::ComputerInfoReply reply{.available = true,
                                   .info = std::move(info),
                                   .estop_hotkey = std::move(shortcut.registered),
                                   .estop_hotkey_error = std::move(shortcut.error)};
  if (monitors)
    reply.monitors = std::move(*monitors);
  else
    reply.error = std::move(monitors).error();
  return reply;
}

}  // namespace tolvar::app
