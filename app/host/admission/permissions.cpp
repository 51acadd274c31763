/*
 * Answers whether a window's page may call a command by looking the name up in a fixed table per
 * window, so whatever matches no entry is refused.
 */
#include "app/host/admission/permissions.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace tolvar::app::host {
namespace {

// Keep the count equal to the names: one name too many does not compile, while one too few leaves
// an empty name at the end, which the main window could then call.
constexpr std::array<std::string_view, 27> kProgramCommands{
    "app_info",        "get_settings",        "save_settings",
    "key_status",      "set_api_key",         "delete_api_key",
    "test_connection", "list_models",         "refresh_openrouter_models",
    "list_sessions",   "create_session",      "load_session",
    "delete_session",  "send_message",        "stop_run",
    "emergency_stop",  "resume_after_estop",  "respond_approval",
    "usage_summary",   "daily_costs",         "pause_run",
    "resume_run",      "computer_info",       "vault_status",
    "unlock_vault",    "openrouter_key_info", "watch_runs",
};

// Looked up on its own, without a check against kProgramCommands, so a name added here must be
// listed there too.
constexpr std::array<std::string_view, 4> kHudCommands{"app_info", "emergency_stop", "pause_run",
                                                       "resume_run"};

bool contains(std::span<const std::string_view> names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

}  // namespace

std::span<const std::string_view> program_commands() {
  return kProgramCommands;
}

bool command_allowed(WindowLabel window, std::string_view command) {
  switch (window) {
    case WindowLabel::Main:
      return contains(kProgramCommands, command);
    case WindowLabel::Hud:
      return contains(kHudCommands, command);
  }
  // Reached only by a value that is neither Main nor Hud, which gets no command.
  return false;
}

std::string acl_refusal(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

}  // namespace tolvar::app::host
