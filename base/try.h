#pragma once
// TRY: propagate the error of a std::expected, or yield its value.
//
//   auto info = TRY(stat_path(p));   // initializer
//   TRY(flush());                    // whole statement
//
// Use it only as a whole statement or as an initializer, never inside a condition or a larger
// expression. The error passes through unchanged; convert at boundaries in a named function.

#include <expected>
#include <type_traits>
#include <utility>

namespace tolvar::detail {

template <typename T, typename E>
T take_value(std::expected<T, E>&& result) {
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace tolvar::detail

#define TRY(...)                                                                            \
  __extension__({                                                                           \
    auto&& tolvar_try_result_ = (__VA_ARGS__);                                              \
    if (!tolvar_try_result_) return std::unexpected(std::move(tolvar_try_result_).error()); \
    ::tolvar::detail::take_value(std::move(tolvar_try_result_));                            \
  })
