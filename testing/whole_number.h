#pragma once
// Numbers on a probe's command line: the whole text must be the number.

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace tolvar::testing {

template <typename T>
std::optional<T> whole_number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace tolvar::testing
