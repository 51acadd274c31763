/*
 * Turns doubles and wide integers into 32-bit values that stop at the ends of their range, and
 * doubles into text.
 */
#include "computer-use/rounding.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/json/number_format.h"

namespace tolvar::computer_use {

std::int32_t round_to_i32(double value) {
  // NaN fails every comparison below and would reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (rounded >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

std::uint32_t round_to_u32(double value) {
  if (std::isnan(value)) return 0;
  // A value of -0.4 rounds to -0, which the next test turns into 0.
  const double rounded = std::round(value);
  if (rounded <= 0) return 0;
  if (rounded >= std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

std::int32_t saturate_i32(std::int64_t value) {
  if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

// Rounding comes before formatting because the formatter alone takes halves to even: 2.5 must give
// "3", not "2".
std::string rounded_text(double value) {
  if (!std::isfinite(value)) return base::json::display_double(value);
  // Adding 0.0 turns a -0 (from rounding -0.4) into 0.
  return fmt::format("{:.0f}", std::round(value) + 0.0);
}

std::string number_text(double value) {
  std::string text = base::json::display_double(value);
  // "100.0" becomes "100", while "12.5" stays.
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

}  // namespace tolvar::computer_use
