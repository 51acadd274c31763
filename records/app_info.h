#pragma once
// AppInfo: the reply of app_info, shown in both windows.

#include <optional>
#include <string>

#include "base/json/describe.h"
#include "records/key_status.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

struct AppInfo {
  std::string version{};
  /// The application data folder.
  std::string data_dir{};
  /// The name of the key-store back end.
  std::string secrets_backend{};
  /// The key store's notice for the user.
  std::optional<std::string> secrets_warning{};
  /// The date of the built-in price table.
  std::string price_table_as_of{};
  /// When the OpenRouter catalog was fetched (RFC 3339); null when never.
  std::optional<std::string> openrouter_models_fetched_at{};
  bool estop_latched = false;
  /// The operating system's name.
  std::string platform{};
  /// Null when the passphrase vault is not in use.
  std::optional<VaultState> vault_state{};
  /// Computer use can work on this machine.
  bool computer_available = false;
  /// The emergency-stop hotkey currently registered; null when none is.
  std::optional<std::string> estop_hotkey{};

  bool operator==(const AppInfo&) const = default;
};

constexpr auto json_record(json::Tag<AppInfo>) {
  using R = AppInfo;
  return json::record<R>(
      "struct AppInfo", json::required("version", &R::version), json::required("data_dir", &R::data_dir),
      json::required("secrets_backend", &R::secrets_backend),
      json::optional("secrets_warning", &R::secrets_warning),
      json::required("price_table_as_of", &R::price_table_as_of),
      json::optional("openrouter_models_fetched_at", &R::openrouter_models_fetched_at),
      json::required("estop_latched", &R::estop_latched), json::required("platform", &R::platform),
      json::optional("vault_state", &R::vault_state),
      json::required("computer_available", &R::computer_available),
      json::optional("estop_hotkey", &R::estop_hotkey));
}

}  // namespace tolvar::records

// The codecs are instantiated once, in records/app_info.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct RecordCodec<records::AppInfo>;
}  // namespace tolvar::base::json
