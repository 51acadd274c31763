#pragma once
// ModelCaps: what has been learned about one model, and the learned-capabilities map that the
// settings key "learned_caps" holds.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/describe.h"
#include "base/json/error.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

/// Each member is absent while not known.
struct ModelCaps {
  /// Whether the model accepts tool definitions.
  std::optional<bool> tools{};
  /// Whether the model accepts images.
  std::optional<bool> vision{};
  /// The context window in tokens.
  std::optional<std::uint64_t> context{};

  bool operator==(const ModelCaps&) const = default;
};

constexpr auto json_record(json::Tag<ModelCaps>) {
  using R = ModelCaps;
  // No member has a default, so the array form needs all three elements.
  return json::record<R>("struct ModelCaps", json::optional("tools", &R::tools),
                         json::optional("vision", &R::vision), json::optional("context", &R::context));
}

/// The learned capabilities keyed "{provider}:{model}". The key text is taken as it stands; its form
/// is not checked. Written with its keys in byte order.
using LearnedCapsMap = std::map<std::string, ModelCaps>;

/// The stored "learned_caps" row to the map; a failure carries its position. A key given twice keeps
/// its later value.
[[nodiscard]] std::expected<LearnedCapsMap, json::Error> parse_learned_caps(std::string_view text);

/// The map as the compact JSON object stored under "learned_caps" (the empty map as {}).
[[nodiscard]] std::string write_learned_caps(const LearnedCapsMap& caps);

}  // namespace tolvar::records

// The codecs are instantiated once, in records/model_caps.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct RecordCodec<records::ModelCaps>;
}  // namespace tolvar::base::json
