#pragma once
// ToolCall: a model's request to run one tool, as the provider clients produce it.

#include <optional>
#include <string>

#include "base/json/describe.h"
#include "base/json/value.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

struct ToolCall {
  /// The provider's identifier of the call, or one the client made up when the provider gave none.
  std::string id{};
  /// The tool's name (shell_exec, computer, ...).
  std::string name{};
  /// The arguments as the model sent them, normally an object; may be null.
  json::Value args{};
  /// Provider data a client keeps with the call (Gemini's {"thoughtSignature": ...}); left out of the
  /// JSON form when absent.
  std::optional<json::Value> provider_meta{};

  bool operator==(const ToolCall&) const = default;
};

constexpr auto json_record(json::Tag<ToolCall>) {
  using R = ToolCall;
  return json::record<R>("struct ToolCall", json::required("id", &R::id), json::required("name", &R::name),
                         json::required("args", &R::args),
                         json::optional("provider_meta", &R::provider_meta).omitted_when_absent());
}

}  // namespace tolvar::records

// The codecs are instantiated once, in records/tool_call.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct RecordCodec<records::ToolCall>;
}  // namespace tolvar::base::json
