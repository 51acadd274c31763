#pragma once
// The check of a tool call's arguments against the tool's JSON schema, before the call is assessed or
// run. Only the small subset of JSON Schema that the tools' own schemas use is understood:
//
//   top level:        required (array of names), properties (object), additionalProperties (false)
//   property schema:  type ("string", "integer", "number", "boolean", "array", "object"), enum (array),
//                     maximum and minimum (numbers, inclusive)
//
// Every other keyword, and anything nested inside a property schema, is ignored. Arguments are checked
// in the byte order of their names, so among several bad arguments the first name is reported.
//
// Numbers keep the kind the JSON reader gave them: a non-negative integer, a negative integer, or a
// floating number (written with a fraction or exponent). "integer" admits only the two integer kinds (5.0
// fails), and `enum` and `additionalProperties` compare numbers only within one kind (1 differs from 1.0).

#include <expected>
#include <string>

#include "base/json/value.h"

namespace tolvar::tools {

/// The key under which a provider client keeps the raw text of arguments that are not JSON.
inline constexpr std::string_view kInvalidJsonKey = "__invalid_json";

/// Success, or the text of the first problem found, which the run hands to the model as
/// "invalid arguments: {}": "arguments must be a JSON object", "arguments are not valid JSON: {}",
/// "missing required argument `{}`", "unknown argument `{}`", "argument `{}` must be of type {}",
/// "argument `{}` must be one of {}", "argument `{}` must be ≤ {}", "argument `{}` must be ≥ {}".
/// An argument that is null counts as absent. Never changes anything.
[[nodiscard]] std::expected<void, std::string> validate_tool_args(const base::json::Value& schema,
                                                                  const base::json::Value& args);

}  // namespace tolvar::tools
