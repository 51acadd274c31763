#include "base/json/float_codec.h"

#include <charconv>
#include <cmath>

#include "base/json/number_format.h"

namespace tolvar::base::json {

void append_float(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // The float's shortest digits, read as a double, are also that double's shortest digits: two
  // different texts of at most nine significant digits never round to the same double. So the
  // double layout of that double is the float's text.
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  (void)ec;  // 32 bytes always suffice for a float
  double widened = 0;
  std::from_chars(text, end, widened);
  append_double(out, widened);
}

void Codec<float>::write(Writer& w, float v) {
  std::string text;
  append_float(text, v);
  w.raw(text);
}

std::expected<float, Error> Codec<float>::from_number(const Number& n) {
  double wide = 0;
  switch (n.kind) {
    case Number::Kind::Unsigned:
      wide = static_cast<double>(n.u);
      break;
    case Number::Kind::Signed:
      wide = static_cast<double>(n.i);
      break;
    case Number::Kind::Float:
      wide = n.f;
      break;
  }
  // From the largest float plus half a step on, a number rounds to infinity, which would be written
  // back as null and make the record unreadable (and the conversion itself would be undefined).
  constexpr double kRoundsToInfinity = 0x1.ffffffp+127;
  if (std::fabs(wide) >= kRoundsToInfinity) return std::unexpected(invalid_value(n.found(), expected));
  return static_cast<float>(wide);
}

std::expected<float, Error> Codec<float>::read(TextReader& r) {
  auto n = r.read_number(expected);
  if (!n) return std::unexpected(n.error());
  auto v = from_number(*n);
  if (!v) return std::unexpected(r.fix_position(v.error()));
  return v;
}

std::expected<float, Error> Codec<float>::read(const Value& v) {
  auto n = number_of(v);
  if (!n) return std::unexpected(invalid_type(found_value(v), expected));
  return from_number(*n);
}

}  // namespace tolvar::base::json
