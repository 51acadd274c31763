/*
 * Appends compact JSON to one buffer and derives the separators from a stack with one flag per
 * open container, plus a flag for a key that awaits its value. Calls that write a value settle the
 * separator first and then append their text; key() settles its own comma, so the value after it
 * gets none. value() walks a whole tree through these same calls. The caller keeps begin and end
 * calls paired.
 */
#include "base/json/writer.h"

#include <cassert>
#include <charconv>

#include "base/json/number_format.h"
#include "base/text/utf8.h"

namespace tolvar::base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Expects valid UTF-8. Bytes that need no escape are copied in whole runs, flushed at each byte
// that does need one; bytes from 0x80 up pass through, so multibyte characters stay intact.
void append_escaped_valid(std::string& out, std::string_view value) {
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(value.substr(run_start, i - run_start));
    run_start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(value.substr(run_start));
}

}  // namespace

void append_quoted(std::string& out, std::string_view value) {
  out.push_back('"');
  if (text::is_valid_utf8(value))
    append_escaped_valid(out, value);
  else
    append_escaped_valid(out, text::decode_utf8_lossy(value));
  out.push_back('"');
}

// After a key this only clears the key flag, and at top level it writes nothing. Otherwise it puts
// a comma before each element but the first: in [1,2] the call for 1 clears the array's flag, and
// the call for 2 finds it cleared.
void Writer::before_value() {
  if (m_after_key) {
    m_after_key = false;
    return;
  }
  if (m_first.empty()) return;
  if (m_first.back())
    m_first.back() = false;
  else
    m_out.push_back(',');
}

void Writer::null() {
  before_value();
  m_out += "null";
}

void Writer::boolean(bool value) {
  before_value();
  m_out += value ? "true" : "false";
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  // The largest value has 20 digits, so to_chars always has room; it writes no terminator, hence
  // the append up to `end`.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  m_out.append(buffer, end);
}

void Writer::signed_integer(std::int64_t value) {
  before_value();
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  m_out.append(buffer, end);
}

void Writer::number(double value) {
  before_value();
  append_double(m_out, value);
}

void Writer::string(std::string_view value) {
  before_value();
  append_quoted(m_out, value);
}

void Writer::raw(std::string_view json) {
  before_value();
  m_out.append(json);
}

void Writer::begin_object() {
  before_value();
  m_out.push_back('{');
  // Pushed only after before_value(), which must still see the enclosing container's flag.
  m_first.push_back(true);
}

void Writer::key(std::string_view name) {
  assert(!m_first.empty() && !m_after_key && "key() belongs inside an object, before its value");
  if (m_first.back())
    m_first.back() = false;
  else
    m_out.push_back(',');
  append_quoted(m_out, name);
  m_out.push_back(':');
  m_after_key = true;
}

void Writer::end_object() {
  assert(!m_first.empty() && !m_after_key);
  m_first.pop_back();
  m_out.push_back('}');
}

void Writer::begin_array() {
  before_value();
  m_out.push_back('[');
  m_first.push_back(true);
}

void Writer::end_array() {
  assert(!m_first.empty());
  m_first.pop_back();
  m_out.push_back(']');
}

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    // A discarded value has no JSON text of its own; null keeps the output well formed.
    case Value::value_t::discarded:
      null();
      return;
    case Value::value_t::boolean:
      boolean(v.get<bool>());
      return;
    case Value::value_t::number_unsigned:
      unsigned_integer(v.get<std::uint64_t>());
      return;
    case Value::value_t::number_integer:
      signed_integer(v.get<std::int64_t>());
      return;
    case Value::value_t::number_float:
      number(v.get<double>());
      return;
    case Value::value_t::string:
      string(v.get_ref<const std::string&>());
      return;
    case Value::value_t::array:
      begin_array();
      for (const Value& element : v)
        value(element);
      end_array();
      return;
    case Value::value_t::object:
      begin_object();
      for (const auto& [k, element] : v.items()) {
        key(k);
        value(element);
      }
      end_object();
      return;
    case Value::value_t::binary:
      // Never produced by this program's readers; written as an array of byte values.
      begin_array();
      for (std::uint8_t byte : v.get_binary())
        unsigned_integer(byte);
      end_array();
      return;
  }
}

}  // namespace tolvar::base::json
