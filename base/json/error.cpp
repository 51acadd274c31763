/*
 * Turns the facts of a failed read into the exact wording that callers see. A reader describes the
 * value it met with one of the found_ texts and hands it to invalid_type or invalid_value next to
 * its own expected text. The functions that return Error set the message and leave line at 0, so
 * code that reads stored text has to add the position afterwards, as Codec<float>::read does with
 * fix_position. The tests compare the wording character for character.
 */
#include "base/json/error.h"

#include <fmt/format.h>

#include "base/json/number_format.h"
#include "base/text/debug_quote.h"

namespace tolvar::base::json {

std::string Error::text() const {
  if (!has_position()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string found_null() {
  return "null";
}
std::string found_bool(bool value) {
  return fmt::format("boolean `{}`", value ? "true" : "false");
}
std::string found_unsigned(std::uint64_t value) {
  return fmt::format("integer `{}`", value);
}
std::string found_signed(std::int64_t value) {
  return fmt::format("integer `{}`", value);
}
std::string found_float(double value) {
  // display_double keeps a fraction on whole numbers, so 1e3 shows as 1000.0 and can't be mistaken
  // for an integer.
  return fmt::format("floating point `{}`", display_double(value));
}
std::string found_sequence() {
  return "sequence";
}
std::string found_map() {
  return "map";
}

std::string found_string(std::string_view value) {
  return "string " + text::debug_quoted(value);
}

Error missing_field(std::string_view field) {
  return {fmt::format("missing field `{}`", field)};
}
Error duplicate_field(std::string_view field) {
  return {fmt::format("duplicate field `{}`", field)};
}
Error invalid_type(std::string_view found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", found, expected)};
}
Error invalid_value(std::string_view found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", found, expected)};
}
Error invalid_length(std::uint64_t length, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", length, expected)};
}

std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  // An empty list would end up here and give "one of " with nothing after it, so unknown_variant
  // handles that case before calling.
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

Error unknown_variant(std::string_view variant, std::span<const std::string_view> names) {
  if (names.empty()) return {fmt::format("unknown variant `{}`, there are no variants", variant)};
  return {fmt::format("unknown variant `{}`, expected {}", variant, one_of(names))};
}

std::string struct_elements_text(std::string_view expected, std::size_t count) {
  return fmt::format("{} with {} element{}", expected, count, count == 1 ? "" : "s");
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view message) {
  // The message may itself be a full text, such as that of missing_required_key, and then the
  // command is named twice.
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

std::string missing_required_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

}  // namespace tolvar::base::json
