/*
 * Pulls typed values out of JSON text held in memory, with m_index as a cursor that moves forward
 * through m_text. The typed readers judge a token by its first byte, seen through peek_token, and
 * hand the rest to parse_ident, parse_str_into or parse_number; a token of another type goes to
 * peek_invalid_type. parse_value walks a container as enter, then next_key and object_colon, or
 * next_element, before each value, then leave and end_map or end_seq. A failure leaves the cursor
 * where it was met, so reading can't simply go on after one.
 */
#include "base/json/text_reader.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <locale.h>

#include "base/text/utf8.h"
#include "base/try.h"

namespace tolvar::base::json {
namespace {

bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Number text to double independent of the process locale (GTK sets LC_NUMERIC from the user's).
double parse_double_c_locale(const std::string& literal) {
  // Created on the first call and kept for the life of the process. In a locale with a decimal
  // comma, plain strtod would stop at the point and read 12.5 as 12.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(literal.c_str(), nullptr, c_locale);
}

}  // namespace

std::string Number::found() const {
  switch (kind) {
    case Kind::Unsigned:
      return found_unsigned(u);
    case Kind::Signed:
      return found_signed(i);
    case Kind::Float:
      return found_float(f);
  }
  return {};
}

Error TextReader::error_at(std::size_t index, std::string_view message) const {
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t k = 0; k < index; ++k) {
    if (m_text[k] == '\n') {
      ++line;
      start_of_line = k + 1;
    }
  }
  return Error{std::string(message), line, index - start_of_line};
}

// For bytes already consumed: m_index is one past the last of them, so the column is that byte's,
// counted from 1.
Error TextReader::error(std::string_view message) const {
  return error_at(m_index, message);
}

// For a byte only looked at: the added 1 gives it the column it would have once consumed. The
// clamp covers a cursor already at the end.
Error TextReader::peek_error(std::string_view message) const {
  return error_at(std::min(m_text.size(), m_index + 1), message);
}

// An error without a position gets the cursor's; one that has a position comes back unchanged.
Error TextReader::fix_position(Error e) const {
  if (e.has_position()) return e;
  Error positioned = error(e.message);
  return positioned;
}

// Stops on the token without consuming it, so a second call gives the same byte. nullopt means
// that only whitespace was left.
std::optional<unsigned char> TextReader::peek_token() {
  while (m_index < m_text.size()) {
    char c = m_text[m_index];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++m_index;
  }
  return std::nullopt;
}

// Matches a literal whose first letter the caller has consumed. Each byte is taken before it is
// compared, so for "nulx" the error is at column 4, the wrong byte itself.
std::expected<void, Error> TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (m_index >= m_text.size()) return std::unexpected(error(syntax::kEofWhileParsingValue));
    char next = m_text[m_index++];
    if (next != expected) return std::unexpected(error(syntax::kExpectedSomeIdent));
  }
  return {};
}

// Reads a scalar to its end so that the error can show its value; a fault inside it, such as a bad
// escape, is then reported instead of the type error. Arrays and objects are named by kind alone
// and left unread.
Error TextReader::peek_invalid_type(std::string_view expected) {
  auto peek = peek_token();
  // The end of the text becomes 0, which no case matches, so it is reported in the default branch
  // as a missing value.
  unsigned char c = peek.value_or(0);
  Error result;
  switch (c) {
    case 'n': {
      eat_char();
      if (auto ok = parse_ident("ull"); !ok) return ok.error();
      result = invalid_type(found_null(), expected);
      break;
    }
    case 't': {
      eat_char();
      if (auto ok = parse_ident("rue"); !ok) return ok.error();
      result = invalid_type(found_bool(true), expected);
      break;
    }
    case 'f': {
      eat_char();
      if (auto ok = parse_ident("alse"); !ok) return ok.error();
      result = invalid_type(found_bool(false), expected);
      break;
    }
    case '-': {
      std::size_t start = m_index;
      eat_char();
      auto number = parse_number(start, false);
      if (!number) return number.error();
      result = invalid_type(number->found(), expected);
      break;
    }
    case '"': {
      eat_char();
      auto s = parse_str();
      if (!s) return s.error();
      result = invalid_type(found_string(*s), expected);
      break;
    }
    case '[':
      result = invalid_type(found_sequence(), expected);
      break;
    case '{':
      result = invalid_type(found_map(), expected);
      break;
    default:
      if (is_digit(c)) {
        auto number = parse_number(m_index, true);
        if (!number) return number.error();
        result = invalid_type(number->found(), expected);
        break;
      }
      return peek_error(syntax::kExpectedSomeValue);
  }
  return fix_position(std::move(result));
}

std::expected<bool, Error> TextReader::read_bool(std::string_view expected) {
  auto peek = peek_token();
  if (!peek) return std::unexpected(peek_error(syntax::kEofWhileParsingValue));
  if (*peek == 't') {
    eat_char();
    if (auto ok = parse_ident("rue"); !ok) return std::unexpected(ok.error());
    return true;
  }
  if (*peek == 'f') {
    eat_char();
    if (auto ok = parse_ident("alse"); !ok) return std::unexpected(ok.error());
    return false;
  }
  return std::unexpected(peek_invalid_type(expected));
}

std::expected<std::string, Error> TextReader::read_string(std::string_view expected) {
  std::string out;
  TRY(read_string_into(expected, out));
  return out;
}

// Appends to out without clearing it, so earlier text stays in front. After a failure out may hold
// part of the string.
std::expected<void, Error> TextReader::read_string_into(std::string_view expected, std::string& out) {
  auto peek = peek_token();
  if (!peek) return std::unexpected(peek_error(syntax::kEofWhileParsingValue));
  if (*peek != '"') return std::unexpected(peek_invalid_type(expected));
  eat_char();
  return parse_str_into(out);
}

std::expected<Number, Error> TextReader::read_number(std::string_view expected) {
  auto peek = peek_token();
  if (!peek) return std::unexpected(peek_error(syntax::kEofWhileParsingValue));
  if (*peek == '-') {
    // Taken before the minus sign is consumed, so that a conversion to double sees the sign.
    std::size_t start = m_index;
    eat_char();
    return parse_number(start, false);
  }
  if (is_digit(*peek)) return parse_number(m_index, true);
  return std::unexpected(peek_invalid_type(expected));
}

std::expected<void, Error> TextReader::read_unit(std::string_view expected) {
  auto peek = peek_token();
  if (!peek) return std::unexpected(peek_error(syntax::kEofWhileParsingValue));
  if (*peek != 'n') return std::unexpected(peek_invalid_type(expected));
  eat_char();
  return parse_ident("ull");
}

// For another token, or at the end of the text, this answers false and skips only whitespace, so
// the caller can go on to read the value, as NullAsDefaultCodec does. An error means a token that
// starts with 'n' but is not null.
std::expected<bool, Error> TextReader::read_null() {
  auto peek = peek_token();
  if (!peek || *peek != 'n') return false;
  eat_char();
  if (auto ok = parse_ident("ull"); !ok) return std::unexpected(ok.error());
  return true;
}

// Takes one nesting level, then the bracket the caller has peeked. With m_remaining_depth at 2 one
// more container fits, at 1 none does. The failing branch gives the level back, so only a
// successful enter is to be matched by leave(). This bounds the recursion of parse_value.
std::expected<void, Error> TextReader::enter() {
  if (--m_remaining_depth == 0) {
    ++m_remaining_depth;
    return std::unexpected(peek_error(syntax::kRecursionLimitExceeded));
  }
  eat_char();
  return {};
}

// Returns the next key with its escapes decoded, or nullopt at '}', which stays for end_map to
// consume. The caller sets first to true for each object; it is cleared here, and from then on a
// comma must come before a key. {"a":1 "b":2} fails for the missing comma, {"a":1,} for the
// trailing one.
std::expected<std::optional<std::string>, Error> TextReader::next_key(bool& first) {
  auto peek = peek_token();
  if (!peek) return std::unexpected(peek_error(syntax::kEofWhileParsingObject));
  if (*peek == '}') return std::nullopt;
  if (*peek == ',' && !first) {
    eat_char();
    peek = peek_token();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error(syntax::kExpectedObjectCommaOrEnd));
  }
  if (!peek) return std::unexpected(peek_error(syntax::kEofWhileParsingValue));
  if (*peek == '"') {
    eat_char();
    auto key = parse_str();
    if (!key) return std::unexpected(key.error());
    return std::optional<std::string>(std::move(*key));
  }
  if (*peek == '}') return std::unexpected(peek_error(syntax::kTrailingComma));
  return std::unexpected(peek_error(syntax::kKeyMustBeAString));
}

std::expected<void, Error> TextReader::object_colon() {
  auto peek = peek_token();
  if (!peek) return std::unexpected(peek_error(syntax::kEofWhileParsingObject));
  if (*peek != ':') return std::unexpected(peek_error(syntax::kExpectedColon));
  eat_char();
  return {};
}

// Once next_key has returned nullopt the brace is next; the other branches answer a caller that
// stops with members still unread.
std::expected<void, Error> TextReader::end_map() {
  auto peek = peek_token();
  if (!peek) return std::unexpected(peek_error(syntax::kEofWhileParsingObject));
  if (*peek == '}') {
    eat_char();
    return {};
  }
  if (*peek == ',') return std::unexpected(peek_error(syntax::kTrailingComma));
  return std::unexpected(peek_error(syntax::kTrailingCharacters));
}

// List counterpart of next_key: true leaves the cursor on the element's first byte, false leaves
// ']' for end_seq. The comma in [,1] is not caught here: the call returns true, and parse_value
// then fails on the comma.
std::expected<bool, Error> TextReader::next_element(bool& first) {
  auto peek = peek_token();
  if (!peek) return std::unexpected(peek_error(syntax::kEofWhileParsingList));
  if (*peek == ']') return false;
  if (*peek == ',' && !first) {
    eat_char();
    peek = peek_token();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error(syntax::kExpectedListCommaOrEnd));
  }
  if (!peek) return std::unexpected(peek_error(syntax::kEofWhileParsingValue));
  if (*peek == ']') return std::unexpected(peek_error(syntax::kTrailingComma));
  return true;
}

std::expected<void, Error> TextReader::end_seq() {
  auto peek = peek_token();
  if (!peek) return std::unexpected(peek_error(syntax::kEofWhileParsingList));
  if (*peek == ']') {
    eat_char();
    return {};
  }
  if (*peek == ',') {
    eat_char();
    auto after = peek_token();
    if (after && *after == ']') return std::unexpected(peek_error(syntax::kTrailingComma));
    return std::unexpected(peek_error(syntax::kTrailingCharacters));
  }
  return std::unexpected(peek_error(syntax::kTrailingCharacters));
}

std::expected<void, Error> TextReader::end() {
  if (peek_token()) return std::unexpected(peek_error(syntax::kTrailingCharacters));
  return {};
}

std::expected<std::uint16_t, Error> TextReader::decode_hex_escape() {
  // The subtraction can't wrap, as the cursor never passes the end. Moving to the end puts the
  // error there.
  if (m_text.size() - m_index < 4) {
    m_index = m_text.size();
    return std::unexpected(error(syntax::kEofWhileParsingString));
  }
  int value = 0;
  bool valid = true;
  // All four bytes are consumed before a bad one is reported, so the error stands at the end of
  // the escape.
  for (int k = 0; k < 4; ++k) {
    int digit = hex_value(static_cast<unsigned char>(m_text[m_index + k]));
    if (digit < 0) valid = false;
    value = value * 16 + (digit < 0 ? 0 : digit);
  }
  m_index += 4;
  if (!valid) return std::unexpected(error(syntax::kInvalidEscape));
  return static_cast<std::uint16_t>(value);
}

std::expected<void, Error> TextReader::parse_escape(std::string& out) {
  if (m_index >= m_text.size()) return std::unexpected(error(syntax::kEofWhileParsingString));
  char c = m_text[m_index++];
  switch (c) {
    case '"':
      out.push_back('"');
      return {};
    case '\\':
      out.push_back('\\');
      return {};
    case '/':
      out.push_back('/');
      return {};
    case 'b':
      out.push_back('\b');
      return {};
    case 'f':
      out.push_back('\f');
      return {};
    case 'n':
      out.push_back('\n');
      return {};
    case 'r':
      out.push_back('\r');
      return {};
    case 't':
      out.push_back('\t');
      return {};
    case 'u':
      break;
    default:
      return std::unexpected(error(syntax::kInvalidEscape));
  }
  auto n1 = decode_hex_escape();
  if (!n1) return std::unexpected(n1.error());
  if (*n1 >= 0xDC00 && *n1 <= 0xDFFF) return std::unexpected(error(syntax::kLoneLeadingSurrogate));
  if (*n1 < 0xD800 || *n1 > 0xDBFF) {
    text::append_utf8(out, *n1);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (m_index >= m_text.size()) return std::unexpected(error(syntax::kEofWhileParsingString));
    if (m_text[m_index++] != expected) return std::unexpected(error(syntax::kUnexpectedEndOfHexEscape));
  }
  auto n2 = decode_hex_escape();
  if (!n2) return std::unexpected(n2.error());
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error(syntax::kLoneLeadingSurrogate));
  text::append_utf8(out, ((static_cast<std::uint32_t>(*n1 - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000);
  return {};
}

namespace {

// True when one of the eight bytes of `word` is a quotation mark, a reverse solidus or below 0x20:
// the bytes a string's plain runs end at.
bool has_string_special(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // Subtracting 1 sets the top bit of a zero byte, and ~v drops bytes that had it set before. A
  // borrow may flag the byte above a zero one too, but then a zero byte is present anyway, so the
  // answer holds.
  auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  // The same test against 0x20: 0x1F - 0x20 wraps to 0xFF and is flagged, 0x20 gives 0 and is not,
  // and 0xC3 is masked out by ~word, so UTF-8 bytes don't count as special.
  bool below_space = ((word - kOnes * 0x20) & ~word & kHigh) != 0;
  return below_space || has_zero(word ^ (kOnes * '"')) || has_zero(word ^ (kOnes * '\\'));
}

}  // namespace

std::expected<std::string, Error> TextReader::parse_str() {
  std::string out;
  TRY(parse_str_into(out));
  return out;
}

// Starts just past the opening quote and, on success, ends just past the closing one. Plain bytes
// are gathered from run_start on and copied in one go at the next escape or the closing quote.
std::expected<void, Error> TextReader::parse_str_into(std::string& out) {
  std::size_t run_start = m_index;
  // Escapes only add valid UTF-8, so only the plain runs need checking, and only when they hold a byte
  // of 0x80 or above.
  auto append_run = [&](std::size_t end) -> bool {
    std::string_view run = m_text.substr(run_start, end - run_start);
    out.append(run);
    return text::is_valid_utf8(run);
  };
  const std::size_t size = m_text.size();
  bool valid = true;
  while (true) {
    // Skips eight plain bytes at a time. memcpy allows a load at any alignment, and byte order is
    // irrelevant because only the presence of a special byte matters. The bound keeps the load
    // inside the text; the single steps below cover the tail.
    while (m_index + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, m_text.data() + m_index, sizeof word);
      if (has_string_special(word)) break;
      m_index += 8;
    }
    if (m_index >= size) return std::unexpected(error(syntax::kEofWhileParsingString));
    unsigned char c = static_cast<unsigned char>(m_text[m_index]);
    if (c == '"') {
      // append_run stands first because && would skip it once valid is false, and out would lose
      // the run.
      valid = append_run(m_index) && valid;
      ++m_index;
      // Checked once the whole string is read, so other faults in it are reported first.
      if (!valid) return std::unexpected(error(syntax::kInvalidUnicodeCodePoint));
      return {};
    }
    if (c == '\\') {
      valid = append_run(m_index) && valid;
      ++m_index;
      if (auto ok = parse_escape(out); !ok) return std::unexpected(ok.error());
      run_start = m_index;
      continue;
    }
    if (c < 0x20) {
      ++m_index;
      return std::unexpected(error(syntax::kControlCharacterInString));
    }
    ++m_index;
  }
}

// Expects the cursor on the first digit, with start at the minus sign if there was one; positive
// is false in that case. Integers that fit 64 bits stay exact; a fraction, an exponent or a larger
// integer makes a double from the text between start and the cursor.
std::expected<Number, Error> TextReader::parse_number(std::size_t start, bool positive) {
  if (m_index >= m_text.size()) return std::unexpected(error(syntax::kEofWhileParsingValue));
  unsigned char first = static_cast<unsigned char>(m_text[m_index++]);
  std::uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    // Only one leading zero.
    if (auto next = peek(); next && is_digit(*next))
      return std::unexpected(peek_error(syntax::kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    significand = first - '0';
    while (auto next = peek()) {
      if (!is_digit(*next)) break;
      unsigned digit = *next - '0';
      // Tests for overflow before multiplying. The maximum is 18446744073709551615: after
      // 1844674407370955161 a digit 5 still fits, since (max - 5) / 10 is that same number, but
      // for 6 the limit is one lower. Later digits are still consumed, as the double is made from
      // the text.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++m_index;
    }
  } else {
    return std::unexpected(error(syntax::kInvalidNumber));
  }

  bool is_float = overflow;
  if (auto next = peek(); next && *next == '.') {
    is_float = true;
    ++m_index;
    bool any_digit = false;
    while (auto d = peek()) {
      if (!is_digit(*d)) break;
      any_digit = true;
      ++m_index;
    }
    if (!any_digit) {
      if (peek()) return std::unexpected(peek_error(syntax::kInvalidNumber));
      return std::unexpected(peek_error(syntax::kEofWhileParsingValue));
    }
  }
  if (auto next = peek(); next && (*next == 'e' || *next == 'E')) {
    is_float = true;
    ++m_index;
    // The sign is optional, a digit is not: "1e+" fails as ending too early, "1e+x" as an invalid
    // number.
    if (auto sign = peek(); sign && (*sign == '+' || *sign == '-')) ++m_index;
    if (m_index >= m_text.size()) return std::unexpected(error(syntax::kEofWhileParsingValue));
    if (!is_digit(static_cast<unsigned char>(m_text[m_index++])))
      return std::unexpected(error(syntax::kInvalidNumber));
    while (auto d = peek()) {
      if (!is_digit(*d)) break;
      ++m_index;
    }
  }

  Number n;
  if (!is_float) {
    if (positive) {
      n.kind = Number::Kind::Unsigned;
      n.u = significand;
      return n;
    }
    // A number without fraction or exponent is an integer, -0 included: the signed integer 0.
    if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      n.kind = Number::Kind::Signed;
      n.i = static_cast<std::int64_t>(0 - significand);
      return n;
    }
  }
  // The copy ends in the null byte strtod_l needs, which a view into m_text may lack.
  double value = parse_double_c_locale(std::string(m_text.substr(start, m_index - start)));
  // A literal beyond the range of a double, such as 1e400, is converted to infinity.
  if (std::isinf(value)) return std::unexpected(error(syntax::kNumberOutOfRange));
  n.kind = Number::Kind::Float;
  n.f = value;
  return n;
}

// Parses one value of any type, calling itself for elements and members. With out null it makes
// the same checks but builds no Value, and the null is passed down to nested values.
std::expected<void, Error> TextReader::parse_value(Value* out) {
  auto peek = peek_token();
  if (!peek) return std::unexpected(peek_error(syntax::kEofWhileParsingValue));
  switch (*peek) {
    case 'n':
      eat_char();
      if (auto ok = parse_ident("ull"); !ok) return ok;
      if (out) *out = nullptr;
      return {};
    case 't':
    case 'f': {
      bool value = *peek == 't';
      eat_char();
      if (auto ok = parse_ident(value ? "rue" : "alse"); !ok) return ok;
      if (out) *out = value;
      return {};
    }
    case '"': {
      eat_char();
      auto s = parse_str();
      if (!s) return std::unexpected(s.error());
      if (out) *out = std::move(*s);
      return {};
    }
    case '[': {
      if (auto ok = enter(); !ok) return ok;
      if (out) *out = Value::array();
      // Holds a failure until the loop is left, so that leave() runs on every path after a
      // successful enter.
      std::expected<void, Error> result;
      bool first = true;
      while (true) {
        auto has = next_element(first);
        if (!has) {
          result = std::unexpected(has.error());
          break;
        }
        if (!*has) break;
        Value element;
        result = parse_value(out ? &element : nullptr);
        if (!result) break;
        if (out) out->push_back(std::move(element));
      }
      leave();
      if (!result) return result;
      return end_seq();
    }
    case '{': {
      if (auto ok = enter(); !ok) return ok;
      if (out) *out = Value::object();
      std::expected<void, Error> result;
      bool first = true;
      while (true) {
        auto key = next_key(first);
        if (!key) {
          result = std::unexpected(key.error());
          break;
        }
        if (!*key) break;
        result = object_colon();
        if (!result) break;
        Value element;
        result = parse_value(out ? &element : nullptr);
        if (!result) break;
        if (out) (*out)[std::move(**key)] = std::move(element);  // a repeated key: the last value wins
      }
      leave();
      if (!result) return result;
      return end_map();
    }
    default: {
      if (*peek != '-' && !is_digit(*peek)) return std::unexpected(peek_error(syntax::kExpectedSomeValue));
      std::size_t start = m_index;
      bool positive = *peek != '-';
      if (!positive) eat_char();
      auto number = parse_number(start, positive);
      if (!number) return std::unexpected(number.error());
      if (out) {
        // The kind carries over into the Value: 57 stays unsigned, which count_value asks for,
        // while 57.0 becomes a double.
        switch (number->kind) {
          case Number::Kind::Unsigned:
            *out = number->u;
            break;
          case Number::Kind::Signed:
            *out = number->i;
            break;
          case Number::Kind::Float:
            *out = number->f;
            break;
        }
      }
      return {};
    }
  }
}

std::expected<Value, Error> TextReader::read_value() {
  Value out;
  if (auto ok = parse_value(&out); !ok) return std::unexpected(ok.error());
  return out;
}

// A skipped value must still be well formed, with valid UTF-8 and within the nesting limit.
std::expected<void, Error> TextReader::skip_value() {
  return parse_value(nullptr);
}

// Accepts a name either as a plain string, "a", or as an object with that one key and null as its
// value, {"a":null}. Returns the name's index in names, the first one if it is listed twice.
std::expected<std::size_t, Error> TextReader::read_variant(std::span<const std::string_view> names) {
  auto lookup = [&](const std::string& name) -> std::expected<std::size_t, Error> {
    for (std::size_t k = 0; k < names.size(); ++k)
      if (names[k] == name) return k;
    // Only the message is taken over; error() sets the position just past the name's closing
    // quote.
    return std::unexpected(error(unknown_variant(name, names).message));
  };
  auto peek = peek_token();
  if (!peek) return std::unexpected(peek_error(syntax::kEofWhileParsingValue));
  if (*peek == '"') {
    eat_char();
    auto name = parse_str();
    if (!name) return std::unexpected(name.error());
    return lookup(*name);
  }
  if (*peek != '{') return std::unexpected(peek_error(syntax::kExpectedSomeValue));
  if (auto ok = enter(); !ok) return std::unexpected(ok.error());
  // The lambda gathers the early returns in one place, so that leave() follows whether the member
  // could be read or not.
  auto index = [&]() -> std::expected<std::size_t, Error> {
    auto key_peek = peek_token();
    if (!key_peek) return std::unexpected(peek_error(syntax::kEofWhileParsingValue));
    if (*key_peek == '}') return std::unexpected(peek_error(syntax::kExpectedSomeValue));
    if (*key_peek != '"') return std::unexpected(peek_error(syntax::kKeyMustBeAString));
    eat_char();
    auto name = parse_str();
    if (!name) return std::unexpected(name.error());
    auto found = lookup(*name);
    if (!found) return found;
    if (auto ok = object_colon(); !ok) return std::unexpected(ok.error());
    if (auto ok = read_unit("unit"); !ok) return std::unexpected(ok.error());
    return found;
  }();
  leave();
  if (!index) return index;
  // A second member is refused: in {"a":null,"b":null} the comma stands where the brace must be.
  auto close = peek_token();
  if (!close) return std::unexpected(error(syntax::kEofWhileParsingObject));
  if (*close != '}') return std::unexpected(error(syntax::kExpectedSomeValue));
  eat_char();
  return index;
}

}  // namespace tolvar::base::json
