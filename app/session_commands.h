#pragma once
// The bodies of the session, settings and information commands: create_session, list_sessions,
// load_session, delete_session, get_settings, save_settings, app_info and computer_info. Each takes its
// decoded arguments and answers its result or an error text.

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "records/app_info.h"
#include "records/app_settings.h"
#include "records/computer_info.h"
#include "records/message.h"
#include "records/session_summary.h"

namespace tolvar::app {

/// The platform app_info reports.
inline constexpr std::string_view kPlatform = "linux";

/// A new session titled `title` trimmed of white space, or "New chat" when nothing is left.
[[nodiscard]] std::expected<records::SessionSummary, std::string> create_session(AppState& state,
                                                                                 std::string_view title);
[[nodiscard]] std::expected<std::vector<records::SessionSummary>, std::string> list_sessions(AppState& state);
/// The session's messages as stored, as the JSON array text of the reply (the messages' JSON forms in
/// order); an unknown id gives "[]".
[[nodiscard]] std::expected<std::string, std::string> load_session(AppState& state,
                                                                   std::string_view session_id);
/// Deletes the session and its messages; an unknown id deletes nothing.
[[nodiscard]] std::expected<void, std::string> delete_session(AppState& state, std::string_view session_id);

[[nodiscard]] records::AppSettings get_settings(const AppState& state);

/// Checks and stores `settings` and makes them the settings in force. A changed `estop_hotkey` is
/// parsed first (an invalid one refuses the whole save) and registered after the save, whose failure
/// ("could not register {}: {}") is answered although the settings stay stored and in force. Fails
/// with check_settings' text or the store's text before anything is stored.
[[nodiscard]] std::expected<void, std::string> save_settings(AppState& state, records::AppSettings settings);

/// The application's description. Cannot fail.
[[nodiscard]] records::AppInfo app_info(const AppState& state);

/// The desktop's description and monitors, asked in one job on the blocking pool; a monitor-listing
/// failure is part of the reply. Fails with the job's failure text.
[[nodiscard]] std::expected<records::ComputerInfoReply, std::string> computer_info(
    AppState& state, std::stop_token token = {});

}  // namespace tolvar::app
