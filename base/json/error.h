#pragma once
// The reading error of the JSON layer and the texts of its messages.
//
// Reading stored text gives errors with a position (line counted from 1, column = bytes of that line
// read so far); reading an already parsed value gives errors without one (line 0).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tolvar::base::json {

struct Error {
  std::string message;
  std::size_t line = 0;  // 0: no position
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  /// The message, followed by " at line {} column {}" when the error has a position.
  std::string text() const;
  bool operator==(const Error&) const = default;
};

/// Messages of syntax failures in stored text.
namespace syntax {
inline constexpr std::string_view kEofWhileParsingList = "EOF while parsing a list";
inline constexpr std::string_view kEofWhileParsingObject = "EOF while parsing an object";
inline constexpr std::string_view kEofWhileParsingString = "EOF while parsing a string";
inline constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedSomeIdent = "expected ident";
inline constexpr std::string_view kExpectedSomeValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidUnicodeCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacterInString =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeAString = "key must be a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";
}  // namespace syntax

// "What was found" texts for invalid-type and invalid-value messages.
std::string found_null();
std::string found_bool(bool value);
std::string found_unsigned(std::uint64_t value);
std::string found_signed(std::int64_t value);
std::string found_float(double value);
std::string found_string(std::string_view value);
std::string found_sequence();
std::string found_map();

// Messages of meaning failures.
Error missing_field(std::string_view field);
Error duplicate_field(std::string_view field);
Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(std::uint64_t length, std::string_view expected);
/// "unknown variant `{}`, expected {}" with the names listed as "`a`", "`a` or `b`" or "one of `a`, `b`,
/// `c`".
Error unknown_variant(std::string_view variant, std::span<const std::string_view> names);
/// The list of names as the unknown-variant message shows it.
std::string one_of(std::span<const std::string_view> names);

/// "struct {name} with {count} element(s)": the expected text of a record array that is too short.
std::string struct_elements_text(std::string_view expected, std::size_t count);

// Errors of the command layer when it reads an argument.
/// "invalid args `{key}` for command `{command}`: {message}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view message);
/// "command {command} missing required key {key}"
std::string missing_required_key(std::string_view command, std::string_view key);

}  // namespace tolvar::base::json
