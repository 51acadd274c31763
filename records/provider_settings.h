#pragma once
// ProviderSettings: one model provider's switch, base URL and attribution flag, a section of the
// settings (AppSettings::providers).

#include <optional>
#include <string>

#include "base/json/describe.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

struct ProviderSettings {
  /// The user's on/off switch for the provider.
  bool enabled = false;
  /// Absent: the provider's built-in default URL (the shell resolves it).
  std::optional<std::string> base_url{};
  /// Whether OpenRouter requests carry the attribution headers.
  bool attribution = true;

  bool operator==(const ProviderSettings&) const = default;
};

constexpr auto json_record(json::Tag<ProviderSettings>) {
  using R = ProviderSettings;
  return json::record<R>("struct ProviderSettings", json::required("enabled", &R::enabled),
                         json::defaulted("base_url", &R::base_url),
                         json::defaulted("attribution", &R::attribution, [] { return true; }));
}

}  // namespace tolvar::records

// The codecs are instantiated once, in records/provider_settings.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct RecordCodec<records::ProviderSettings>;
}  // namespace tolvar::base::json
