#pragma once
// OpenRouterKeyInfo: the account figures of the OpenRouter key (limit, usage, free tier), the reply of
// openrouter_key_info and the payload of the "openrouter-key" event. Every field may be absent and is
// then written as null; the provider's reply is read by the record rules, any field missing or null.

#include <optional>
#include <string>

#include "base/json/describe.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

struct OpenRouterKeyInfo {
  /// The key's label.
  std::optional<std::string> label{};
  /// The credit limit of the key in USD.
  std::optional<double> limit{};
  /// The credit left under the limit.
  std::optional<double> limit_remaining{};
  /// When the limit resets.
  std::optional<std::string> limit_reset{};
  /// Total spent with the key.
  std::optional<double> usage{};
  std::optional<double> usage_daily{};
  std::optional<double> usage_weekly{};
  std::optional<double> usage_monthly{};
  std::optional<bool> is_free_tier{};

  bool operator==(const OpenRouterKeyInfo&) const = default;
};

constexpr auto json_record(json::Tag<OpenRouterKeyInfo>) {
  using R = OpenRouterKeyInfo;
  return json::record<R>(
      "struct OpenRouterKeyInfo", json::optional("label", &R::label), json::optional("limit", &R::limit),
      json::optional("limit_remaining", &R::limit_remaining), json::optional("limit_reset", &R::limit_reset),
      json::optional("usage", &R::usage), json::optional("usage_daily", &R::usage_daily),
      json::optional("usage_weekly", &R::usage_weekly), json::optional("usage_monthly", &R::usage_monthly),
      json::optional("is_free_tier", &R::is_free_tier));
}

}  // namespace tolvar::records

// The codecs are instantiated once, in records/openrouter_key_info.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct RecordCodec<records::OpenRouterKeyInfo>;
}  // namespace tolvar::base::json
