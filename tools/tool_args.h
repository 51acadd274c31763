#pragma once
// Reading a tool call's arguments. The argument checker has held them against the tool's schema before,
// but a tool must not rely on it: what does not have the expected form counts as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"

namespace tolvar::tools {

/// The string member `key` of the object `args`; none when absent or of another type.
[[nodiscard]] inline std::optional<std::string_view> string_arg(const base::json::Value& args,
                                                                std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto found = args.find(key);
  if (found == args.end() || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

/// The member `key` when it is an integer of at least 0 as the JSON reader gives one (no fraction, no
/// exponent); none otherwise.
[[nodiscard]] inline std::optional<std::uint64_t> whole_number_arg(const base::json::Value& args,
                                                                   std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto found = args.find(key);
  if (found == args.end()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace tolvar::tools
