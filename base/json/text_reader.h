#pragma once
// A pull reader over stored JSON text that reports failures with the texts and positions users see.
//
// Record readers (codec.h) drive it token by token, so a failure is reported where reading stopped:
// a value of the wrong type right after its token, a missing field after the record's closing brace.
// Positions are " at line L column C": L counted from 1, C the bytes of line L read so far.
// Objects and arrays may nest 127 levels; the 128th fails with "recursion limit exceeded".

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json/error.h"
#include "base/json/value.h"

namespace tolvar::base::json {

/// A number as it appeared in the text: a non-negative integer that fits 64 bits, a negative one that
/// fits (-0 is a signed 0), or anything else as a double (fraction, exponent, larger integers).
struct Number {
  enum class Kind { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  /// "integer `{}`" or "floating point `{}`".
  std::string found() const;
};

class TextReader {
 public:
  explicit TextReader(std::string_view text) : m_text(text) {}

  // --- Position and errors -------------------------------------------------------------------
  /// Skips white space and returns the next byte without consuming it; nullopt at the end.
  std::optional<unsigned char> peek_token();
  void eat_char() { ++m_index; }
  /// An error positioned after the bytes consumed so far.
  Error error(std::string_view message) const;
  /// An error positioned after the next byte (the one peeked at).
  Error peek_error(std::string_view message) const;
  /// Gives an error without a position the current one.
  Error fix_position(Error error) const;
  /// Consumes the value at the current position as far as needed to describe it and returns
  /// "invalid type: {found}, expected {expected}" (or the syntax error met on the way).
  Error peek_invalid_type(std::string_view expected);

  // --- Scalars (each skips white space first) -------------------------------------------------
  [[nodiscard]] std::expected<bool, Error> read_bool(std::string_view expected);
  [[nodiscard]] std::expected<std::string, Error> read_string(std::string_view expected);
  /// Like read_string, appending the content to `out`. The content is never longer than the rest of the
  /// text, so an `out` reserved for that much is never reallocated: a reader of secrets keeps them in
  /// one buffer that it can wipe.
  [[nodiscard]] std::expected<void, Error> read_string_into(std::string_view expected, std::string& out);
  /// A number of any kind; anything else fails as a wrong type naming `expected`.
  [[nodiscard]] std::expected<Number, Error> read_number(std::string_view expected);
  /// null; anything else fails as a wrong type naming `expected`.
  [[nodiscard]] std::expected<void, Error> read_unit(std::string_view expected);
  /// Consumes null and answers true, or answers false leaving the value in place.
  [[nodiscard]] std::expected<bool, Error> read_null();
  /// Any JSON value: objects keep one entry per key (the last one wins).
  [[nodiscard]] std::expected<Value, Error> read_value();
  /// Skips one well-formed value without keeping it.
  [[nodiscard]] std::expected<void, Error> skip_value();
  /// An enumeration without data: a name string, or an object whose one member is the name with the
  /// value null. Answers the index of the name in `names`.
  [[nodiscard]] std::expected<std::size_t, Error> read_variant(std::span<const std::string_view> names);

  // --- Containers ------------------------------------------------------------------------------
  /// Consumes the '[' or '{' that peek_token() just showed, counting one nesting level.
  [[nodiscard]] std::expected<void, Error> enter();
  void leave() { ++m_remaining_depth; }
  /// Inside an object: the next key, or nullopt when the closing brace is next (not consumed).
  /// `first` is true before the first member and is updated.
  [[nodiscard]] std::expected<std::optional<std::string>, Error> next_key(bool& first);
  /// Inside an object, after a key: consumes the colon.
  [[nodiscard]] std::expected<void, Error> object_colon();
  /// Consumes the closing brace.
  [[nodiscard]] std::expected<void, Error> end_map();
  /// Inside an array: true when an element follows (left in place), false at the closing bracket.
  [[nodiscard]] std::expected<bool, Error> next_element(bool& first);
  /// Consumes the closing bracket; a further element fails with "trailing characters" (or "trailing
  /// comma" when only a comma stands before the bracket).
  [[nodiscard]] std::expected<void, Error> end_seq();
  /// After the top-level value: only white space may follow.
  [[nodiscard]] std::expected<void, Error> end();

  /// Reads an object with `on_map(reader)` or an array with `on_seq(reader)`, anything else failing
  /// as a wrong type naming `expected` (pass nullptr for a container kind that is not accepted);
  /// closes the container and positions an error that has none.
  template <typename T, typename OnMap, typename OnSeq>
  [[nodiscard]] std::expected<T, Error> read_container(std::string_view expected, OnMap&& on_map,
                                                       OnSeq&& on_seq);

 private:
  Error error_at(std::size_t index, std::string_view message) const;
  std::optional<unsigned char> peek() const {
    if (m_index < m_text.size()) return static_cast<unsigned char>(m_text[m_index]);
    return std::nullopt;
  }
  [[nodiscard]] std::expected<void, Error> parse_ident(std::string_view rest);
  /// After the opening quote: the string's content, unescaped and checked to be UTF-8.
  [[nodiscard]] std::expected<std::string, Error> parse_str();
  /// parse_str appending to `out`.
  [[nodiscard]] std::expected<void, Error> parse_str_into(std::string& out);
  [[nodiscard]] std::expected<void, Error> parse_escape(std::string& out);
  [[nodiscard]] std::expected<std::uint16_t, Error> decode_hex_escape();
  /// After an optional '-' already consumed (at `start`): the rest of the number.
  [[nodiscard]] std::expected<Number, Error> parse_number(std::size_t start, bool positive);
  [[nodiscard]] std::expected<void, Error> parse_value(Value* out);

  std::string_view m_text;
  std::size_t m_index = 0;
  int m_remaining_depth = 128;
};

template <typename T, typename OnMap, typename OnSeq>
std::expected<T, Error> TextReader::read_container(std::string_view expected, OnMap&& on_map,
                                                   OnSeq&& on_seq) {
  auto peek = peek_token();
  if (!peek) return std::unexpected(peek_error(syntax::kEofWhileParsingValue));
  constexpr bool accepts_map = !std::is_null_pointer_v<std::remove_cvref_t<OnMap>>;
  constexpr bool accepts_seq = !std::is_null_pointer_v<std::remove_cvref_t<OnSeq>>;
  std::expected<T, Error> result = std::unexpected(Error{});
  bool is_map = *peek == '{';
  if ((is_map && accepts_map) || (*peek == '[' && accepts_seq)) {
    if (auto entered = enter(); !entered) return std::unexpected(entered.error());
    if constexpr (accepts_map && accepts_seq)
      result = is_map ? on_map(*this) : on_seq(*this);
    else if constexpr (accepts_map)
      result = on_map(*this);
    else
      result = on_seq(*this);
    leave();
    // The container is closed even after a failure: a failure without position then points just
    // past the closing brace or bracket.
    auto closed = is_map ? end_map() : end_seq();
    if (result && !closed) result = std::unexpected(closed.error());
  } else {
    result = std::unexpected(peek_invalid_type(expected));
  }
  if (!result) return std::unexpected(fix_position(std::move(result).error()));
  return result;
}

}  // namespace tolvar::base::json
