#pragma once
// Looking into free JSON values that a peer sent, where any member may be missing or of another type:
// lookups that answer "not there" rather than throw.
//
//   if (const std::string* reason = string_member(*delta, "stop_reason")) ...
//   std::uint64_t tokens = count_value(find_member(usage, "output_tokens")).value_or(0);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"

namespace tolvar::base::json {

/// The member `key` of `value`; null when `value` is no object or has no such member.
[[nodiscard]] const Value* find_member(const Value& value, std::string_view key);

/// The member `key` of `value` when it is a string; null otherwise.
[[nodiscard]] const std::string* string_member(const Value& value, std::string_view key);

/// `*value` when it is a non-negative integer, which read text holds only when it was written without
/// fraction or exponent; nullopt for a null pointer, negative numbers, 12.0 or 1e3, and other types.
[[nodiscard]] std::optional<std::uint64_t> count_value(const Value* value);

}  // namespace tolvar::base::json
