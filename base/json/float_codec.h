#pragma once
// Single-precision floats (f32): written with the shortest digits that read back to the same float,
// in the layout of doubles (1.0, 1.25, 1e-6); not finite as null. Any JSON number reads, rounded to
// the nearest float; a number beyond the float range is refused rather than turned into infinity.

#include <expected>
#include <string>

#include "base/json/codec.h"

namespace tolvar::base::json {

/// Appends the JSON form of `value` (see above).
void append_float(std::string& out, float value);

template <>
struct Codec<float> {
  static constexpr std::string_view expected = "f32";
  static void write(Writer& w, float v);
  static std::expected<float, Error> from_number(const Number& n);
  static std::expected<float, Error> read(TextReader& r);
  static std::expected<float, Error> read(const Value& v);
};

}  // namespace tolvar::base::json
