#pragma once
// ToolSpec: what a tool offers to the model (its name, description and argument schema). The tools
// build it and the provider clients declare it in each wire format.

#include <string>

#include "base/json/describe.h"
#include "base/json/value.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

struct ToolSpec {
  /// The tool's name: its key in the ToolRegistry and the name the model calls it by.
  std::string name{};
  /// What the tool does, for the model.
  std::string description{};
  /// The JSON-schema object of the arguments (the subset validate_tool_args checks).
  json::Value parameters{};

  bool operator==(const ToolSpec&) const = default;
};

constexpr auto json_record(json::Tag<ToolSpec>) {
  using R = ToolSpec;
  return json::record<R>("struct ToolSpec", json::required("name", &R::name),
                         json::required("description", &R::description),
                         json::required("parameters", &R::parameters));
}

}  // namespace tolvar::records

// The codec is instantiated once, in records/tool_spec.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct RecordCodec<records::ToolSpec>;
}  // namespace tolvar::base::json
