#pragma once
// ModelInfo: one model of a provider's model list; the OpenRouter ones make the cached catalog. Every
// field but `id` may be absent and is then written as null.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/describe.h"
#include "base/json/value.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

struct ModelInfo {
  /// The model id to put in a request (any text, the empty one included).
  std::string id{};
  /// The display name.
  std::optional<std::string> name{};
  /// The context window in tokens.
  std::optional<std::uint64_t> context_length{};
  /// The largest output the provider allows, in tokens.
  std::optional<std::uint64_t> max_output{};
  /// Whether the model accepts tools; absent when the provider does not say.
  std::optional<bool> tools{};
  /// Whether the model accepts images; absent when the provider does not say.
  std::optional<bool> vision{};
  /// The provider's pricing object, unchanged (OpenRouter: prices per token as numbers or texts).
  std::optional<json::Value> pricing{};

  bool operator==(const ModelInfo&) const = default;
};

constexpr auto json_record(json::Tag<ModelInfo>) {
  using R = ModelInfo;
  return json::record<R>("struct ModelInfo", json::required("id", &R::id), json::optional("name", &R::name),
                         json::optional("context_length", &R::context_length),
                         json::optional("max_output", &R::max_output), json::optional("tools", &R::tools),
                         json::optional("vision", &R::vision), json::optional("pricing", &R::pricing));
}

}  // namespace tolvar::records

// The codecs are instantiated once, in records/model_info.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct RecordCodec<records::ModelInfo>;
}  // namespace tolvar::base::json
