/*
 * Builds the settings of a fresh installation and moves settings between the record and JSON.
 * Stored text and command arguments go through separate readers, because only stored text can
 * report a line and column. Both readers and the writer use the codec instantiated at the end,
 * which the header declares extern.
 */
#include "records/app_settings.h"

#include <cstdlib>
#include <utility>

#include "base/json/json.h"

namespace tolvar::records {

std::string default_estop_hotkey() {
  return "Ctrl+Alt+Shift+X";
}

AppSettings AppSettings::defaults(std::string workspace_root) {
  AppSettings settings;
  // Each provider gets an entry, but only OpenRouter starts enabled; none has a base URL, and
  // attribution is on.
  for (ProviderId id : kAllProviders)
    settings.providers.emplace(id, ProviderSettings{id == ProviderId::OpenRouter, std::nullopt, true});
  settings.approvals = ApprovalPolicy{GlobalMode::AutoSafe, {}, {}, true, {}};
  settings.budgets.assign(DEFAULT_BUDGETS.begin(), DEFAULT_BUDGETS.end());
  settings.fallback = default_fallback_config();
  settings.workspace_roots.push_back(std::move(workspace_root));
  settings.max_steps = 50;
  settings.max_tokens = 4096;
  settings.computer = default_computer_config();
  settings.shell = ShellConfig{};
  settings.estop_hotkey = default_estop_hotkey();
  return settings;
}

std::string write_app_settings(const AppSettings& settings) {
  return json::to_json(settings, 2048);
}

std::expected<AppSettings, json::Error> parse_app_settings(std::string_view text) {
  return json::from_stored<AppSettings>(text);
}

std::expected<AppSettings, std::string> read_settings_arg(const json::Value& args) {
  return json::read_arg<AppSettings>(args, "settings", "save_settings");
}

std::optional<std::filesystem::path> default_workspace_root() {
  const char* home = std::getenv("HOME");
  // An empty value must be refused too: joining it would give the relative path "TolvarAgent",
  // which depends on the current folder.
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home) / "TolvarAgent";
}

}  // namespace tolvar::records

namespace tolvar::base::json {
template struct RecordCodec<records::AppSettings>;
}  // namespace tolvar::base::json
