#pragma once
// Compact JSON writing into one growing buffer.
//
// The writer places commas and colons itself: open an object, then alternate key() and one value;
// inside an array write values one after another. Strings are escaped as the stored form requires:
// quotation mark, reverse solidus and U+0000..U+001F only (\b \t \n \f \r, else \u00xx); invalid UTF-8
// is written as U+FFFD so a malformed byte never reaches a reader.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"

namespace tolvar::base::json {

class Writer {
 public:
  explicit Writer(std::size_t reserve = 128) { m_out.reserve(reserve); }

  void null();
  void boolean(bool value);
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  /// The double layout of number_format.h; not finite gives null.
  void number(double value);
  void string(std::string_view value);
  /// A free value with its object keys in ascending byte order.
  void value(const Value& value);
  /// Text that is already one compact JSON value, written unchanged.
  void raw(std::string_view json);

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  const std::string& text() const { return m_out; }
  std::string take() { return std::move(m_out); }

 private:
  void before_value();

  std::string m_out;
  // One entry per open container: true until its first member or element is written.
  std::vector<bool> m_first;
  bool m_after_key = false;
};

/// Appends `value` as a quoted JSON string (escapes as above).
void append_quoted(std::string& out, std::string_view value);

}  // namespace tolvar::base::json
