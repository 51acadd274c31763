/*
 * Sorts a JSON value by its stored type, either to extract a number or to describe what was found,
 * and parses text through from_stored.
 */
#include "base/json/codec.h"

#include "base/json/json.h"

namespace tolvar::base::json {

std::optional<Number> number_of(const Value& value) {
  Number n;
  switch (value.type()) {
    // The stored type decides, not the sign: a 7 held as number_integer comes back as Signed with
    // i = 7.
    case Value::value_t::number_unsigned:
      n.kind = Number::Kind::Unsigned;
      n.u = value.get<std::uint64_t>();
      return n;
    case Value::value_t::number_integer:
      n.kind = Number::Kind::Signed;
      n.i = value.get<std::int64_t>();
      return n;
    case Value::value_t::number_float:
      n.kind = Number::Kind::Float;
      n.f = value.get<double>();
      return n;
    default:
      return std::nullopt;
  }
}

std::string found_value(const Value& value) {
  if (auto n = number_of(value)) return n->found();
  switch (value.type()) {
    case Value::value_t::boolean:
      return found_bool(value.get<bool>());
    case Value::value_t::string:
      return found_string(value.get_ref<const std::string&>());
    case Value::value_t::array:
      return found_sequence();
    case Value::value_t::object:
      return found_map();
    default:
      // Numbers have returned above, so this takes null and whatever type has no case of its own.
      return found_null();
  }
}

std::expected<Value, Error> parse(std::string_view text) {
  return from_stored<Value>(text);
}

}  // namespace tolvar::base::json
