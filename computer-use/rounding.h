#pragma once
// Rounding of screenshot and desktop coordinates, and how numbers appear in the tool's texts.
//
// Every rounding here goes to the nearest integer with halves away from zero (std::round), and every
// conversion saturates: values beyond the target range become its end, and NaN becomes 0.

#include <cstdint>
#include <string>

namespace tolvar::computer_use {

/// `value` rounded, as a signed 32-bit integer.
[[nodiscard]] std::int32_t round_to_i32(double value);

/// `value` rounded, as an unsigned 32-bit integer (negative values give 0).
[[nodiscard]] std::uint32_t round_to_u32(double value);

/// `value` clamped into the signed 32-bit range.
[[nodiscard]] std::int32_t saturate_i32(std::int64_t value);

/// `value` rounded and written as a whole decimal number without a fraction or exponent ("1300",
/// "-2", "0" also for -0.4); "NaN", "inf" and "-inf" for the values that are not finite.
[[nodiscard]] std::string rounded_text(double value);

/// `value` as written by the model: the shortest decimal digits that read back to it, in plain notation,
/// with no fraction for a whole number ("100", "12.5", "0.00001").
[[nodiscard]] std::string number_text(double value);

}  // namespace tolvar::computer_use
