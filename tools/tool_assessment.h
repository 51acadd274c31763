#pragma once
// ToolAssessment: how one tool call is classified for the approval decision. A tool's `assess` builds
// it from the call's arguments; the decision reads it and never the arguments themselves.

#include <optional>
#include <string>

#include "base/json/describe.h"
#include "records/approval.h"

namespace tolvar::tools {

namespace json = tolvar::base::json;

struct ToolAssessment {
  /// The tool's name.
  std::string tool{};
  /// Why the call is dangerous. While the policy's hard guard is enabled such a call is always asked
  /// about, and no grant of any kind can cover it.
  std::optional<std::string> hard_guard{};
  /// The network host the call contacts.
  std::optional<std::string> host{};
  /// The key under which session grants and always-allow entries cover this call (together with
  /// `tool`); none means that no such grant can apply.
  std::optional<std::string> grant_key{};
  /// A sub-kind of the call; when set, per-tool rules and run grants use "{tool}.{qualifier}".
  std::optional<std::string> qualifier{};
  /// A reason that forces the decision to ask, shown to the user as the question's reason.
  std::optional<std::string> ask_reason{};
  /// The call touches a path outside every workspace root.
  bool outside_workspace = false;
  /// What kind of action this is; the decision treats an unset class as execute. Written as "class".
  std::optional<records::PermissionClass> permission_class{};

  bool operator==(const ToolAssessment&) const = default;
};

constexpr auto json_record(json::Tag<ToolAssessment>) {
  using R = ToolAssessment;
  return json::record<R>(
      "struct ToolAssessment", json::required("tool", &R::tool), json::optional("hard_guard", &R::hard_guard),
      json::optional("host", &R::host), json::optional("grant_key", &R::grant_key),
      json::optional("qualifier", &R::qualifier), json::optional("ask_reason", &R::ask_reason),
      json::required("outside_workspace", &R::outside_workspace),
      json::optional("class", &R::permission_class));
}

}  // namespace tolvar::tools

// The codecs are instantiated once, in tools/tool_assessment.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct RecordCodec<tools::ToolAssessment>;
}  // namespace tolvar::base::json
