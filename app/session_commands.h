#pragma once
// The bodies of the session, settings and information commands: create_session, list_sessions,
// load_session, delete_session, get_settings, save_settings, app_info and computer_info. Each takes the
// services it uses and its decoded arguments, and answers its result or an error text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/estop_hotkey.h"
#include "app/run_registry.h"
#include "app/session_messages.h"
#include "app/settings_service.h"
#include "approvals/estop_latch.h"
#include "base/runtime/blocking_pool.h"
#include "computer-use/desktop_backend.h"
#include "pricing/shared_price_table.h"
#include "records/app_info.h"
#include "records/app_settings.h"
#include "records/computer_info.h"
#include "records/message.h"
#include "records/session_summary.h"
#include "secrets/secret_store.h"
#include "storage/local_store.h"

namespace tolvar::app {

/// The version app_info reports.
inline constexpr std::string_view kAppVersion = "0.1.0";
/// The platform app_info reports.
inline constexpr std::string_view kPlatform = "linux";

/// A new session titled `title` trimmed of white space, or "New chat" when nothing is left.
[[nodiscard]] std::expected<records::SessionSummary, std::string> create_session(storage::LocalStore& store,
                                                                                 std::string_view title);
[[nodiscard]] std::expected<std::vector<records::SessionSummary>, std::string> list_sessions(
    storage::LocalStore& store);
/// The session's messages as stored, as the JSON array text of the reply (the messages' JSON forms in
/// order); an unknown id gives "[]".
[[nodiscard]] std::expected<std::string, std::string> load_session(storage::LocalStore& store,
                                                                   std::string_view session_id);
/// The same text handed to `sink` in pieces as the messages are read (LocalStore::load_messages_json);
/// after a failure the pieces given are not the whole text.
[[nodiscard]] std::expected<void, std::string> load_session(storage::LocalStore& store,
                                                            std::string_view session_id,
                                                            const storage::JsonPieceSink& sink);
/// A page of a session's history that load_session is asked for: the messages after `after_id` when it
/// is given, else those before `before_id`, or the last ones when neither is given; `limit` of them at
/// most (1 to records::kMaxMessagePage); with their pictures' data or without.
struct MessagePage {
  std::optional<std::string> before_id;
  std::optional<std::string> after_id;
  std::uint32_t limit = 0;
  storage::PictureData pictures = storage::PictureData::Included;
};

/// The page's messages in stored order, as the JSON array text of the reply (the whole history's texts
/// for those messages); bounded in size by the store (LocalStore::load_message_page_json and
/// load_messages_after_json). An unknown session or message gives "[]".
[[nodiscard]] std::expected<std::string, std::string> load_session_page(storage::LocalStore& store,
                                                                        std::string_view session_id,
                                                                        const MessagePage& page);
/// Deletes the session and its messages (an unknown id deletes nothing), then stops its runs: what
/// they finish meanwhile is not stored, and the questions they wait on are withdrawn (a stopped run
/// denies its own). Fails with the store's text, and then nothing changes and the runs go on.
[[nodiscard]] std::expected<void, std::string> delete_session(SessionMessages& messages, RunRegistry& runs,
                                                              std::string_view session_id);

[[nodiscard]] records::AppSettings get_settings(const SettingsService& settings);

/// Checks and stores `settings` and makes them the settings in force. A changed `estop_hotkey` is
/// parsed first (an invalid one refuses the whole save) and registered after the save, whose failure
/// ("could not register {}: {}") is answered although the settings stay stored and in force. Fails
/// with check_settings' text or the store's text before anything is stored.
[[nodiscard]] std::expected<void, std::string> save_settings(SettingsService& settings, EStopHotkey& hotkey,
                                                             records::AppSettings changed);

/// What app_info describes: the data folder, the key store, the price table, the emergency stop and
/// its hotkey.
struct AppInfoSources {
  const std::filesystem::path& data_dir;
  const secrets::SecretStore& keys;
  const pricing::SharedPriceTable& prices;
  const approvals::EStopLatch& estop_latch;
  const EStopHotkey& hotkey;
};

/// The application's description. Cannot fail.
[[nodiscard]] records::AppInfo app_info(const AppInfoSources& sources);

/// The description and monitors of `desktop`, asked in one job on `pool`, with the hotkey registered
/// now; a monitor-listing failure is part of the reply. Fails with the job's failure text.
[[nodiscard]] std::expected<records::ComputerInfoReply, std::string> computer_info(
    base::runtime::BlockingPool& pool, std::shared_ptr<computer_use::DesktopBackend> desktop,
    const EStopHotkey& hotkey, std::stop_token token = {});

}  // namespace tolvar::app
