#pragma once
// AppSettings: the whole user configuration, stored as one JSON value under the settings key
// "app_settings", sent by get_settings and replaced whole by save_settings.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/describe.h"
#include "base/json/error.h"
#include "base/json/value.h"
#include "records/approval_policy.h"
#include "records/budget.h"
#include "records/computer_config.h"
#include "records/fallback_config.h"
#include "records/provider_id.h"
#include "records/provider_settings.h"
#include "records/shell_config.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

/// "Ctrl+Alt+Shift+X": the emergency-stop hotkey of a fresh installation and of settings that name none.
[[nodiscard]] std::string default_estop_hotkey();

struct AppSettings {
  /// Any subset of the five providers; written in ProviderId order.
  std::map<ProviderId, ProviderSettings> providers{};
  ApprovalPolicy approvals;
  std::vector<Budget> budgets{};
  FallbackConfig fallback;
  /// The workspace folders as path texts.
  std::vector<std::string> workspace_roots{};
  /// The most steps one run may take.
  std::uint32_t max_steps = 50;
  /// The output-token limit of each model request.
  std::uint32_t max_tokens = 4096;
  ComputerConfig computer;
  ShellConfig shell;
  /// Kept as read; the shell checks that it names a usable hotkey when it registers it.
  std::string estop_hotkey = default_estop_hotkey();

  /// The settings of a fresh installation with `workspace_root` as the one workspace root. Cannot fail.
  [[nodiscard]] static AppSettings defaults(std::string workspace_root);

  bool operator==(const AppSettings&) const = default;
};

constexpr auto json_record(json::Tag<AppSettings>) {
  using R = AppSettings;
  return json::record<R>(
      "struct AppSettings", json::required("providers", &R::providers),
      json::required("approvals", &R::approvals), json::required("budgets", &R::budgets),
      json::required("fallback", &R::fallback), json::required("workspace_roots", &R::workspace_roots),
      json::required("max_steps", &R::max_steps), json::required("max_tokens", &R::max_tokens),
      json::defaulted("computer", &R::computer, [] { return default_computer_config(); }),
      json::defaulted("shell", &R::shell, [] { return ShellConfig{}; }),
      json::defaulted("estop_hotkey", &R::estop_hotkey, [] { return default_estop_hotkey(); }));
}

/// The compact JSON text of the settings: the stored row and the reply of get_settings.
[[nodiscard]] std::string write_app_settings(const AppSettings& settings);

/// Reads the stored "app_settings" row; a failure carries its position. Nothing is merged into the
/// record read: missing computer, shell and estop_hotkey take their defaults, the rest is required.
[[nodiscard]] std::expected<AppSettings, json::Error> parse_app_settings(std::string_view text);

/// Reads the argument `settings` of save_settings; fails with the command layer's argument-error text.
[[nodiscard]] std::expected<AppSettings, std::string> read_settings_arg(const json::Value& args);

/// The default workspace root of this platform: the folder "TolvarAgent" in the user's home folder
/// ($HOME). nullopt when $HOME is unset or empty; the shell then falls back to a folder of its own.
[[nodiscard]] std::optional<std::filesystem::path> default_workspace_root();

}  // namespace tolvar::records

// The codecs are instantiated once, in records/app_settings.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct RecordCodec<records::AppSettings>;
}  // namespace tolvar::base::json
