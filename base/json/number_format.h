#pragma once
// Text forms of doubles.
//
// Both use the shortest decimal digits that read back to the same double.

#include <string>

namespace tolvar::base::json {

/// Appends the JSON form of `value`: plain notation for 1e-5 <= |x| < 1e16 with ".0" after a whole
/// number (12.5, 0.00001, 2.0), otherwise one digit, optional fraction and a signed exponent (1e-6,
/// 2.5e-7, 1e+16); zero is 0.0 or -0.0; NaN and infinities are written as null.
void append_double(std::string& out, double value);

/// The form used when an error message shows a double: always plain notation (no exponent), with
/// ".0" after a whole number; "inf", "-inf" and "NaN" for the values that are not finite.
std::string display_double(double value);

}  // namespace tolvar::base::json
