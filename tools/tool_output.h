#pragma once
// ToolOutput: what one tool call gives back to the model, and the one-line summary of it shown in the
// run events. A tool never fails otherwise: every failure is an output with `is_error` set.

#include <string>
#include <string_view>
#include <vector>

#include "base/json/describe.h"
#include "records/part.h"

namespace tolvar::tools {

namespace json = tolvar::base::json;

struct ToolOutput {
  /// Text and image parts, in order.
  std::vector<records::Part> parts{};
  bool is_error = false;

  bool operator==(const ToolOutput&) const = default;
};

constexpr auto json_record(json::Tag<ToolOutput>) {
  using R = ToolOutput;
  return json::record<R>("struct ToolOutput", json::required("parts", &R::parts),
                         json::required("is_error", &R::is_error));
}

/// One text part holding `text`, not an error.
[[nodiscard]] ToolOutput tool_text(std::string_view text);
/// One text part holding `message`, flagged as an error.
[[nodiscard]] ToolOutput tool_error(std::string message);
/// As tool_error, copying a borrowed text.
[[nodiscard]] ToolOutput tool_error_text(std::string_view message);

/// The one-line summary of `output`: the text parts joined with one space (other parts skipped), cut
/// before the first line feed (a carriage return right before it dropped), at most 160 characters with
/// nothing marking the cut, and "error: " in front when `is_error` is set.
[[nodiscard]] std::string tool_result_summary(const ToolOutput& output);

}  // namespace tolvar::tools

// The codecs are instantiated once, in tools/tool_output.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct RecordCodec<tools::ToolOutput>;
}  // namespace tolvar::base::json
