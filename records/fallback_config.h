#pragma once
// FallbackConfig: the model chain and the six switches that govern changes of model, a section of
// the settings (AppSettings::fallback); ChainEntry: one provider/model pair of the chain, also the
// optional `model` argument of send_message.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json/describe.h"
#include "base/json/value.h"
#include "records/provider_id.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

/// Two entries are equal when provider and model are equal, the model compared byte for byte.
struct ChainEntry {
  ProviderId provider = ProviderId::OpenRouter;
  /// The model id as the provider names it, taken as it stands (the empty text included).
  std::string model{};

  bool operator==(const ChainEntry&) const = default;
};

constexpr auto json_record(json::Tag<ChainEntry>) {
  using R = ChainEntry;
  return json::record<R>("struct ChainEntry", json::required("provider", &R::provider),
                         json::required("model", &R::model));
}

struct FallbackConfig {
  /// In order of preference; may be empty and may hold equal entries.
  std::vector<ChainEntry> chain{};
  /// A soft budget limit moves selection on to a later, cheaper entry.
  bool downgrade_on_soft = true;
  /// A provider error that is not retried may move the turn to another entry (else it stops).
  bool fallback_on_error = true;
  /// OpenRouter requests name further OpenRouter entries as server-side fallbacks.
  bool openrouter_server_fallback = true;
  /// OpenRouter requests ask for providers sorted by price.
  bool openrouter_cheapest = false;
  /// OpenRouter requests ask for providers that do not collect data.
  bool deny_data_collection = false;
  /// With fallback_on_error, a moderation refusal moves on to the next entry (else it stops).
  bool next_on_moderation = true;

  bool operator==(const FallbackConfig&) const = default;
};

constexpr auto json_record(json::Tag<FallbackConfig>) {
  using R = FallbackConfig;
  return json::record<R>(
      "struct FallbackConfig", json::required("chain", &R::chain),
      json::defaulted("downgrade_on_soft", &R::downgrade_on_soft, [] { return true; }),
      json::defaulted("fallback_on_error", &R::fallback_on_error, [] { return true; }),
      json::defaulted("openrouter_server_fallback", &R::openrouter_server_fallback, [] { return true; }),
      json::defaulted("openrouter_cheapest", &R::openrouter_cheapest, [] { return false; }),
      json::defaulted("deny_data_collection", &R::deny_data_collection, [] { return false; }),
      json::defaulted("next_on_moderation", &R::next_on_moderation, [] { return true; }));
}

/// The configuration of a fresh installation: five OpenRouter models, the switches at their reading
/// defaults.
[[nodiscard]] FallbackConfig default_fallback_config();

/// The chain one message runs on: `config` unchanged without a chosen model; otherwise every entry
/// equal to `chosen` is removed and `chosen` is put first, the other entries keeping their order and
/// the switches unchanged. The shell hands the result to the fallback engine.
[[nodiscard]] FallbackConfig pin_chosen_model(FallbackConfig config, const std::optional<ChainEntry>& chosen);

/// Reads the optional argument `model` of send_message: missing or null is no choice; an object or a
/// two-element array is a ChainEntry; anything else fails with the command layer's argument-error text.
[[nodiscard]] std::expected<std::optional<ChainEntry>, std::string> read_model_arg(const json::Value& args);

}  // namespace tolvar::records

// The codecs are instantiated once, in records/fallback_config.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct RecordCodec<records::ChainEntry>;
extern template struct RecordCodec<records::FallbackConfig>;
}  // namespace tolvar::base::json
