#pragma once
// ToolCallRecord: one tool call of a run as the agent core records it (arguments, the approval
// decision and the outcome), and ToolCallRecorder, the interface through which a run hands it over.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "records/approval.h"

namespace tolvar::storage {

struct ToolCallRecord {
  /// The model's call id.
  std::string id{};
  std::string session_id{};
  std::string run_id{};
  /// The tool's name.
  std::string tool{};
  /// The arguments as the model sent them.
  base::json::Value args{};
  /// The risk word of the call's permission class (risk_word); absent when the assessment gave none.
  std::optional<std::string> risk{};
  /// "allow" or "deny" ("error" while the call never reached a decision).
  std::string decision{};
  /// Who decided: the `by` text of the run's tool_decision event.
  std::optional<std::string> decided_by{};
  /// The tool's run time in whole milliseconds; present only when the tool was invoked.
  std::optional<std::int64_t> duration_ms{};
  /// The short summary of the call's result.
  std::string result_summary{};
  bool is_error = false;

  bool operator==(const ToolCallRecord&) const = default;
};

/// The risk word stored for a permission class: "read-only", "write", "execute", "network" or
/// "computer control".
[[nodiscard]] constexpr std::string_view risk_word(records::PermissionClass permission) {
  switch (permission) {
    case records::PermissionClass::ReadOnly:
      return "read-only";
    case records::PermissionClass::Write:
      return "write";
    case records::PermissionClass::Execute:
      return "execute";
    case records::PermissionClass::Network:
      return "network";
    case records::PermissionClass::Control:
      return "computer control";
  }
  return {};
}

class ToolCallRecorder {
 public:
  virtual ~ToolCallRecorder() = default;
  /// Records one tool call after it was decided and, when allowed, ran. Never fails: a record that
  /// cannot be written is simply missing.
  virtual void record(const ToolCallRecord& record) = 0;
};

}  // namespace tolvar::storage
