#pragma once
// Reading the arguments of the file tools. The argument checker has held them against the tool's schema
// before, but a tool must not rely on it: what does not have the expected form counts as absent.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"

namespace tolvar::tools::fs {

/// The text of every file tool whose `path` is not a string (or whose arguments are not an object).
inline constexpr std::string_view kMissingPath = "missing `path`";

/// The string member `key` of the object `args`; none when absent or of another type.
[[nodiscard]] inline std::optional<std::string_view> string_arg(const base::json::Value& args,
                                                                std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto found = args.find(key);
  if (found == args.end() || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

/// The `path` argument, refused before anything resolves it when it is not a string ("missing `path`")
/// or holds a control character (U+0000 to U+001F) other than white space around it, which resolution
/// trims:
///
///   "`path` must not contain control characters (found U+0000)"
///
/// The system reads a path only up to a NUL, so "..\u0000/x" would be judged as a name inside the
/// workspace and then open "..". No file name a person works with holds any of these characters.
[[nodiscard]] std::expected<std::string_view, std::string> path_arg(const base::json::Value& args);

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

}  // namespace tolvar::tools::fs
