/*
 * Checks the arguments of a tool call against the tool's JSON schema and gives either success or
 * the message for the first violation found. Checks on the whole arguments object come first: its
 * shape, the invalid-JSON marker, required names and unknown names. Each argument that has a
 * property schema is then tested for type, enum membership and numeric bounds. Schema keywords
 * that are absent or have an unexpected shape are skipped, so they restrict nothing. Nested values
 * are compared in depth only for enum; the schemas of array elements and inner object members are
 * not descended into.
 */
#include "tools/argument_checker.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/json/number_format.h"
#include "base/json/writer.h"
#include "base/text/char_boundary.h"

namespace tolvar::tools {
namespace {

using base::json::Value;
using value_t = Value::value_t;

// Limits how much of the unparsable argument text is repeated in the error message.
constexpr std::size_t kInvalidJsonShownChars = 200;

enum class NumberKind { NonNegative, Negative, Floating };

// The kind the JSON reader would have given the number. Values built in code may hold a non-negative
// integer as signed; it still counts as the reader's unsigned kind.
std::optional<NumberKind> number_kind(const Value& value) {
  switch (value.type()) {
    case value_t::number_unsigned:
      return NumberKind::NonNegative;
    case value_t::number_integer:
      return value.get<std::int64_t>() < 0 ? NumberKind::Negative : NumberKind::NonNegative;
    case value_t::number_float:
      return NumberKind::Floating;
    default:
      return std::nullopt;
  }
}

// Declared ahead because arrays and objects compare their elements through it, and it calls them
// in turn.
bool json_equal(const Value& a, const Value& b);

// Both values must be numbers: the kind is dereferenced without a check, and two non-numbers would
// both give nullopt and pass the comparison of kinds. A signed 5 equals an unsigned 5, but 1 does
// not equal 1.0.
bool numbers_equal(const Value& a, const Value& b) {
  const auto kind = number_kind(a);
  if (kind != number_kind(b)) return false;
  switch (*kind) {
    case NumberKind::NonNegative:
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    case NumberKind::Negative:
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    case NumberKind::Floating:
      return a.get<double>() == b.get<double>();
  }
  return false;
}

// With equal sizes and unique keys, finding every key of `a` in `b` is enough, and member order
// plays no part.
bool objects_equal(const Value& a, const Value& b) {
  if (a.size() != b.size()) return false;
  for (auto it = a.begin(); it != a.end(); ++it) {
    auto other = b.find(it.key());
    if (other == b.end() || !json_equal(it.value(), *other)) return false;
  }
  return true;
}

bool arrays_equal(const Value& a, const Value& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!json_equal(a[i], b[i])) return false;
  return true;
}

// Equality of JSON values in which numbers of different kinds never match.
bool json_equal(const Value& a, const Value& b) {
  // Numbers go first because a signed 5 and an unsigned 5 differ in type() and would fail the next
  // test.
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case value_t::null:
      return true;
    case value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case value_t::array:
      return arrays_equal(a, b);
    case value_t::object:
      return objects_equal(a, b);
    default:
      return a == b;
  }
}

// Whether `value` is of the named type; names outside the six checked ones admit anything.
bool has_type(const Value& value, std::string_view type) {
  if (type == "string") return value.is_string();
  // The test is on how the number is stored, so 3.0 is refused as an integer although its value is
  // whole.
  if (type == "integer") return value.is_number_integer();
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_boolean();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  return true;
}

// A bound as the messages show it: the shortest exact decimal, no exponent, no ".0" after a whole number.
std::string bound_text(double bound) {
  std::string text = base::json::display_double(bound);
  // 10.0 is shown as "10", while 0.5 stays as it is.
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

std::string compact_json(const Value& value) {
  base::json::Writer writer;
  writer.value(value);
  return writer.take();
}

std::expected<void, std::string> check_property(std::string_view name, const Value& value,
                                                const Value& schema) {
  if (auto type = schema.find("type"); type != schema.end() && type->is_string()) {
    const auto& type_name = type->get_ref<const std::string&>();
    if (!has_type(value, type_name))
      return std::unexpected(fmt::format("argument `{}` must be of type {}", name, type_name));
  }
  if (auto options = schema.find("enum"); options != schema.end() && options->is_array()) {
    bool listed = false;
    for (const Value& option : *options)
      if (json_equal(value, option)) {
        listed = true;
        break;
      }
    if (!listed)
      return std::unexpected(fmt::format("argument `{}` must be one of {}", name, compact_json(*options)));
  }
  // Bounds apply to numbers alone; a string passes here even if its schema names a maximum.
  if (!value.is_number()) return {};
  const double number = value.get<double>();
  if (auto maximum = schema.find("maximum"); maximum != schema.end() && maximum->is_number()) {
    const double bound = maximum->get<double>();
    // Bounds are inclusive: with a maximum of 10, 10 passes and 10.5 is refused with "must be ≤
    // 10".
    if (number > bound)
      return std::unexpected(fmt::format("argument `{}` must be ≤ {}", name, bound_text(bound)));
  }
  if (auto minimum = schema.find("minimum"); minimum != schema.end() && minimum->is_number()) {
    const double bound = minimum->get<double>();
    if (number < bound)
      return std::unexpected(fmt::format("argument `{}` must be ≥ {}", name, bound_text(bound)));
  }
  return {};
}

bool is_false(const Value& value) {
  return value.is_boolean() && !value.get<bool>();
}

}  // namespace

std::expected<void, std::string> validate_tool_args(const Value& schema, const Value& args) {
  if (!args.is_object()) return std::unexpected(std::string("arguments must be a JSON object"));
  // Tested before the schema is looked at, so unparsable arguments are reported even for a tool
  // with an empty schema.
  if (auto raw = args.find(kInvalidJsonKey); raw != args.end() && raw->is_string())
    return std::unexpected(
        fmt::format("arguments are not valid JSON: {}",
                    base::text::first_scalars(raw->get_ref<const std::string&>(), kInvalidJsonShownChars)));
  if (!schema.is_object() || schema.empty()) return {};

  if (auto required = schema.find("required"); required != schema.end() && required->is_array()) {
    for (const Value& entry : *required) {
      if (!entry.is_string()) continue;
      const auto& name = entry.get_ref<const std::string&>();
      auto found = args.find(name);
      // An explicit null counts as missing.
      if (found == args.end() || found->is_null())
        return std::unexpected(fmt::format("missing required argument `{}`", name));
    }
  }

  auto properties = schema.find("properties");
  // Without a properties object nothing further is checked, not even additionalProperties.
  if (properties == schema.end() || !properties->is_object()) return {};

  if (auto additional = schema.find("additionalProperties");
      additional != schema.end() && is_false(*additional)) {
    for (auto it = args.begin(); it != args.end(); ++it)
      if (!properties->contains(it.key()))
        return std::unexpected(fmt::format("unknown argument `{}`", it.key()));
  }

  for (auto it = args.begin(); it != args.end(); ++it) {
    // Null for an optional argument is treated as if it were left out; required ones were refused
    // above. An unknown name with a null value has already failed if the set is closed.
    if (it.value().is_null()) continue;
    auto property = properties->find(it.key());
    if (property == properties->end() || !property->is_object()) continue;
    if (auto checked = check_property(it.key(), it.value(), *property); !checked) return checked;
  }
  return {};
}

}  // namespace tolvar::tools
