#pragma once
// RFC 3339 texts of UTC instants, and their readers.
//
// Written form: year "-" month "-" day "T" hour ":" minute ":" second, a fraction, then "+00:00" (the
// stored form of table columns) or "Z" (the form inside JSON records and sent to the front end). The
// fraction is left out when the nanoseconds within the second are zero, and is otherwise 3 digits for a
// whole number of milliseconds, 6 for a whole number of microseconds, else 9; the digits are never
// trimmed further (half a second is .500). The year has four digits from 0000 to 9999 and otherwise a
// sign and at least four digits. For years 0000 to 9999 the byte order of the texts is the order of
// the instants.
//
//   to_rfc3339_utc(t)    2026-03-01T09:05:07.250+00:00
//   to_rfc3339_utc_z(t)  2026-03-01T09:05:07.250Z

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/time/instant.h"

namespace tolvar::base::time {

/// How a written UTC time ends.
enum class UtcSuffix {
  ZeroOffset,  // "+00:00"
  Z,           // "Z"
};

/// Appends the text of `instant` with the given ending to `out`.
void append_rfc3339_utc(std::string& out, UtcInstant instant, UtcSuffix suffix);

/// Appends the text of the instant `seconds` + `nanos` (below 1,000,000,000). This form reaches every
/// year, the signed ones outside 0000..9999 included, which UtcInstant cannot hold.
void append_rfc3339_utc(std::string& out, std::chrono::sys_seconds seconds, std::uint32_t nanos,
                        UtcSuffix suffix);

/// The stored time text of `instant`, ending in "+00:00".
[[nodiscard]] std::string to_rfc3339_utc(UtcInstant instant);

/// The JSON time text of `instant`, ending in "Z".
[[nodiscard]] std::string to_rfc3339_utc_z(UtcInstant instant);

/// Reads a strict RFC 3339 date-time and converts it to UTC. Accepted: a four-digit year; "T", "t" or a
/// space between date and time; a fraction of one or more digits (digits after the ninth are ignored,
/// not rounded); an offset "Z", "z" or a sign with hh:mm of at most 23:59; nothing after it. The date
/// must exist; second 60 (a leap second) counts as the first second of the next minute. None for any
/// other text and for an instant outside UtcInstant's range (before 1677 or after 2262).
[[nodiscard]] std::optional<UtcInstant> parse_rfc3339_strict(std::string_view text);

/// Reads like parse_rfc3339_strict and also accepts white space before and after the offset and "UTC"
/// in any letter case as an offset of zero ("2026-03-01 09:05:07 UTC").
[[nodiscard]] std::optional<UtcInstant> parse_rfc3339_lenient(std::string_view text);

/// Why a date-time text could not be read.
enum class Rfc3339Error : std::uint8_t {
  OutOfRange,  // a field beyond its range, a day its month lacks, an instant beyond UtcInstant
  Invalid,     // a character where another one belongs
  TooShort,    // the text ends early
  TooLong,     // something other than white space follows the offset
};

/// parse_rfc3339_lenient with the reason of a failure. Fields are checked as they are read, so the
/// first fault in the text decides the reason.
[[nodiscard]] std::expected<UtcInstant, Rfc3339Error> read_rfc3339_lenient(std::string_view text);

/// The text users see for a reason: "input is out of range", "input contains invalid characters",
/// "premature end of input", "trailing input".
[[nodiscard]] std::string_view rfc3339_error_text(Rfc3339Error error);

}  // namespace tolvar::base::time
