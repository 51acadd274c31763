/*
 * Writes doubles as decimal text. Both public functions settle the sign and zero first, let
 * shortest_digits split the magnitude into digits and exponent, then lay these out with
 * append_plain or append_scientific.
 */
#include "base/json/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace tolvar::base::json {
namespace {

// The shortest round-trip digits of a finite, non-zero |value| and the decimal exponent of the first
// digit: value = d1.d2d3... * 10^exponent.
struct Digits {
  char buffer[32];
  std::size_t count = 0;
  int exponent = 0;
  std::string_view view() const { return {buffer, count}; }
};

Digits shortest_digits(double magnitude) {
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific);
  (void)ec;  // 64 bytes always suffice for a double
  Digits d;
  const char* p = text;
  for (; p != end && *p != 'e'; ++p) {
    // Only the point is dropped: "1.25e+01" leaves the digits 125 and the exponent 1.
    if (*p != '.') d.buffer[d.count++] = *p;
  }
  // p points at 'e'; the exponent follows with its sign.
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);
  d.exponent = exponent;
  return d;
}

void append_plain(std::string& out, const Digits& d) {
  std::string_view digits = d.view();
  if (d.exponent >= 0) {
    // Number of digits before the point: 125 with exponent 1 gives 2, hence 12.5; 12 with exponent
    // 3 gives 4, so two zeros are added for 1200.0.
    std::size_t int_len = static_cast<std::size_t>(d.exponent) + 1;
    if (digits.size() <= int_len) {
      out.append(digits);
      out.append(int_len - digits.size(), '0');
      out.append(".0");
    } else {
      out.append(digits.substr(0, int_len));
      out.push_back('.');
      out.append(digits.substr(int_len));
    }
    return;
  }
  out.append("0.");
  // Exponent -4 puts three zeros between the point and the first digit: 12 becomes 0.00012.
  out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
  out.append(digits);
}

void append_scientific(std::string& out, const Digits& d) {
  std::string_view digits = d.view();
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits.substr(1));
  }
  out.push_back('e');
  out.push_back(d.exponent < 0 ? '-' : '+');
  char exp[8];
  auto [end, ec] = std::to_chars(exp, exp + sizeof exp, std::abs(d.exponent));
  (void)ec;
  out.append(exp, end);
}

}  // namespace

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // signbit also sees the minus of -0.0, which value < 0 would miss.
  if (std::signbit(value)) out.push_back('-');
  double magnitude = std::fabs(value);
  if (magnitude == 0.0) {
    out.append("0.0");
    return;
  }
  Digits d = shortest_digits(magnitude);
  if (d.exponent >= -5 && d.exponent < 16)
    append_plain(out, d);
  else
    append_scientific(out, d);
}

std::string display_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  double magnitude = std::fabs(value);
  if (magnitude == 0.0) {
    out.append("0.0");
    return out;
  }
  // Without a range check, 1e300 comes out as 301 digits and ".0".
  append_plain(out, shortest_digits(magnitude));
  return out;
}

}  // namespace tolvar::base::json
