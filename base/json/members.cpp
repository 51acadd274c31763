/*
 * Lookups that never throw, with string_member building on find_member; the pointers they return
 * lead into the value passed in, so they last only as long as that member stays in place.
 */
#include "base/json/members.h"

namespace tolvar::base::json {

const Value* find_member(const Value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

const std::string* string_member(const Value& value, std::string_view key) {
  const Value* found = find_member(value, key);
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

std::optional<std::uint64_t> count_value(const Value* value) {
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

}  // namespace tolvar::base::json
