/*
 * Writes UTC instants as RFC 3339 text and reads such text back, strictly or leniently. Writing
 * splits an instant into whole seconds and a non-negative fraction, then the seconds into a day
 * number and a second of the day, and appends the parts to the caller's string. Reading moves one
 * position through the text from field to field; the first helper that fails gives the reason,
 * which TRY hands on unchanged. The public readers share that single pass and differ in the mode
 * they choose and in whether they keep the reason.
 */
#include "base/time/rfc3339.h"

#include <cassert>
#include <utility>

#include "base/text/case.h"
#include "base/text/white_space.h"
#include "base/time/calendar.h"
#include "base/try.h"

namespace tolvar::base::time {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Division rounding toward minus infinity, where C++ rounds toward zero. Second -1 must fall on
// day -1: -1 / 86400 is 0, the remainder is not zero and the signs differ, so the result is -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Appends `value` in decimal, zero-padded on the left to `width` digits. Written by hand: a session
// list writes two times per session, and a formatting library's parse of its format string cost more
// than the rest of writing a session.
void append_digits(std::string& out, std::uint64_t value, std::size_t width) {
  // Twenty digits hold the largest 64-bit value. They are produced lowest first and written out
  // backwards.
  char digits[20];
  std::size_t count = 0;
  // The body runs at least once, so that 0 yields a digit. The width is only a minimum: 7 at width
  // 2 gives "07", while 10000 at width 4 keeps its five digits.
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (count < width) out.append(width - count, '0');
  while (count > 0)
    out.push_back(digits[--count]);
}

void append_fraction(std::string& out, std::uint32_t nanos) {
  if (nanos == 0) return;
  out.push_back('.');
  // The coarser unit must be tested first, since a multiple of 1,000,000 is also one of 1,000.
  // 250,000,000 becomes 250 and ".250"; 1,000 becomes 1 and ".000001".
  if (nanos % 1'000'000 == 0)
    append_digits(out, nanos / 1'000'000, 3);
  else if (nanos % 1'000 == 0)
    append_digits(out, nanos / 1'000, 6);
  else
    append_digits(out, nanos, 9);
}

// Both modes read everything up to the fraction alike; Lenient matters only at the offset and the
// white space around it.
enum class Mode { Strict, Lenient };

using Failure = std::unexpected<Rfc3339Error>;

// Reads exactly `count` ASCII digits at `pos`.
std::expected<std::int64_t, Rfc3339Error> read_digits(std::string_view text, std::size_t& pos,
                                                      std::size_t count) {
  std::int64_t value = 0;
  for (std::size_t i = 0; i < count; ++i, ++pos) {
    // The end of the text is tested before the character, which separates TooShort from Invalid:
    // "2026-1" ends too early, but "2026-1-01" has a '-' where a digit belongs.
    if (pos >= text.size()) return Failure(Rfc3339Error::TooShort);
    const char c = text[pos];
    if (c < '0' || c > '9') return Failure(Rfc3339Error::Invalid);
    value = value * 10 + (c - '0');
  }
  return value;
}

// Reads two digits at `pos` that must lie within min..max.
std::expected<std::int64_t, Rfc3339Error> read_field(std::string_view text, std::size_t& pos,
                                                     std::int64_t min, std::int64_t max) {
  auto value = read_digits(text, pos, 2);
  // An error from read_digits skips the range test and is returned as it is.
  if (value && (*value < min || *value > max)) return Failure(Rfc3339Error::OutOfRange);
  return value;
}

std::expected<void, Rfc3339Error> read_char(std::string_view text, std::size_t& pos, char expected) {
  if (pos >= text.size()) return Failure(Rfc3339Error::TooShort);
  if (text[pos] != expected) return Failure(Rfc3339Error::Invalid);
  ++pos;
  return {};
}

// Reads the offset at `pos` into seconds east of UTC.
std::expected<std::int64_t, Rfc3339Error> read_offset(std::string_view text, std::size_t& pos, Mode mode) {
  if (pos >= text.size()) return Failure(Rfc3339Error::TooShort);
  const char c = text[pos];
  if (c == 'Z' || c == 'z') {
    ++pos;
    return 0;
  }
  // Any other word, "UT" for instance, falls through to the sign test and is Invalid.
  if (mode == Mode::Lenient && text.size() - pos >= 3 &&
      text::equals_ignore_ascii_case(text.substr(pos, 3), "UTC")) {
    pos += 3;
    return 0;
  }
  if (c != '+' && c != '-') return Failure(Rfc3339Error::Invalid);
  ++pos;
  auto hours = TRY(read_field(text, pos, 0, 23));
  TRY(read_char(text, pos, ':'));
  auto minutes = TRY(read_field(text, pos, 0, 59));
  // The sign applies to the whole sum, so "-05:30" gives -(18000 + 1800) = -19800 seconds.
  return (c == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
}

std::expected<UtcInstant, Rfc3339Error> parse_rfc3339(std::string_view text, Mode mode) {
  // Each field is checked for its range as soon as it is read, so "2026-13-01x" is out of range
  // rather than invalid.
  std::size_t pos = 0;
  const std::int64_t year = TRY(read_digits(text, pos, 4));
  TRY(read_char(text, pos, '-'));
  const std::int64_t month = TRY(read_field(text, pos, 1, 12));
  TRY(read_char(text, pos, '-'));
  const std::int64_t day = TRY(read_field(text, pos, 1, 31));
  if (pos >= text.size()) return Failure(Rfc3339Error::TooShort);
  if (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ') return Failure(Rfc3339Error::Invalid);
  ++pos;
  const std::int64_t hour = TRY(read_field(text, pos, 0, 23));
  TRY(read_char(text, pos, ':'));
  const std::int64_t minute = TRY(read_field(text, pos, 0, 59));
  TRY(read_char(text, pos, ':'));
  const std::int64_t second = TRY(read_field(text, pos, 0, 60));

  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
      // Digits past the ninth are consumed but not added, which keeps nanos below 1,000,000,000
      // however long the fraction is.
      if (pos - start < 9) nanos = nanos * 10 + (text[pos] - '0');
    }
    if (pos == start) return Failure(pos == text.size() ? Rfc3339Error::TooShort : Rfc3339Error::Invalid);
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500,000,000.
    for (std::size_t digits = pos - start; digits < 9; ++digits)
      nanos *= 10;
  }

  // Trimming leaves the tail of the text, so the full length minus the tail's length is the new
  // position. In strict mode a blank here reaches read_offset and is Invalid.
  if (mode == Mode::Lenient) pos = text.size() - text::trim_white_space_start(text.substr(pos)).size();
  const std::int64_t offset = TRY(read_offset(text, pos, mode));
  if (mode == Mode::Lenient) pos = text.size() - text::trim_white_space_start(text.substr(pos)).size();
  if (pos != text.size()) return Failure(Rfc3339Error::TooLong);

  // The day has only been held to 1..31 so far, so 2026-02-30 is refused here. The month is
  // already within 1..12, which days_in_month needs to index its table.
  if (day > days_in_month(year, static_cast<unsigned>(month))) return Failure(Rfc3339Error::OutOfRange);

  // The offset is subtracted because local time east of UTC is ahead: 10:00 at +02:00 is 08:00
  // UTC. Second 60 carries over by plain addition, so 23:59:60 lands on the next midnight.
  const std::int64_t seconds =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kSecondsPerDay +
      hour * 3600 + minute * 60 + second - offset;
  // Borrow a second for a negative instant so that the earliest representable ones do not overflow
  // on the way (seconds * 1e9 alone may lie below the range that adding the fraction gets back into).
  std::int64_t whole = seconds;
  // The earliest instant reads as -9223372037 seconds plus 145224192 ns, and that many seconds
  // times 1e9 does not fit. Borrowing turns it into -9223372036 and -854775808, which add up to
  // exactly the 64-bit minimum.
  if (whole < 0 && nanos > 0) {
    whole += 1;
    nanos -= 1'000'000'000;
  }
  std::int64_t count = 0;
  // Both steps need a check: year 0001 already overflows the product, while second 9223372036 fits
  // and overflows only with a fraction above .854775807.
  if (__builtin_mul_overflow(whole, std::int64_t{1'000'000'000}, &count) ||
      __builtin_add_overflow(count, nanos, &count))
    return Failure(Rfc3339Error::OutOfRange);
  return UtcInstant(std::chrono::nanoseconds(count));
}

std::optional<UtcInstant> to_optional(std::expected<UtcInstant, Rfc3339Error> read) {
  if (!read) return std::nullopt;
  return *read;
}

}  // namespace

void append_rfc3339_utc(std::string& out, std::chrono::sys_seconds seconds, std::uint32_t nanos,
                        UtcSuffix suffix) {
  assert(nanos < 1'000'000'000 && "nanoseconds within a second");
  const std::int64_t total = seconds.time_since_epoch().count();
  // Rounding down keeps the second of the day within 0..86399 before 1970 too, so the clock fields
  // below are never negative.
  const std::int64_t days = floor_div(total, kSecondsPerDay);
  const std::int64_t second_of_day = total - days * kSecondsPerDay;
  const CivilDate date = civil_from_days(days);

  const std::int64_t year = date.year;
  if (year > 9999) out.push_back('+');
  if (year < 0) out.push_back('-');
  // The sign is written separately so that the zeros follow it: year -1 becomes "-0001".
  append_digits(out, static_cast<std::uint64_t>(year < 0 ? -year : year), 4);
  const auto clock = static_cast<std::uint64_t>(second_of_day);
  // For 09:05:07 the clock is 32707, which splits into 9, 5 and 7.
  for (auto [separator, value] :
       {std::pair{'-', static_cast<std::uint64_t>(date.month)},
        std::pair{'-', static_cast<std::uint64_t>(date.day)}, std::pair{'T', clock / 3600},
        std::pair{':', clock / 60 % 60}, std::pair{':', clock % 60}}) {
    out.push_back(separator);
    append_digits(out, value, 2);
  }
  append_fraction(out, nanos);
  out += suffix == UtcSuffix::Z ? "Z" : "+00:00";
}

void append_rfc3339_utc(std::string& out, UtcInstant instant, UtcSuffix suffix) {
  // Split by hand: std::chrono::floor overflows on the earliest instants when it compares its result.
  const std::int64_t count = instant.time_since_epoch().count();
  std::int64_t seconds = count / 1'000'000'000;
  std::int64_t nanos = count % 1'000'000'000;
  // The other overload needs a fraction counted forward from its second: -1 ns splits into 0 and
  // -1, and becomes second -1 with 999,999,999 ns.
  if (nanos < 0) {
    seconds -= 1;
    nanos += 1'000'000'000;
  }
  append_rfc3339_utc(out, std::chrono::sys_seconds{std::chrono::seconds{seconds}},
                     static_cast<std::uint32_t>(nanos), suffix);
}

std::string to_rfc3339_utc(UtcInstant instant) {
  std::string out;
  // Enough for a four-digit year with a microsecond fraction: 19 + 7 + 6 characters. Nine fraction
  // digits make 35 and let the string grow.
  out.reserve(32);
  append_rfc3339_utc(out, instant, UtcSuffix::ZeroOffset);
  return out;
}

std::string to_rfc3339_utc_z(UtcInstant instant) {
  std::string out;
  out.reserve(32);
  append_rfc3339_utc(out, instant, UtcSuffix::Z);
  return out;
}

std::optional<UtcInstant> parse_rfc3339_strict(std::string_view text) {
  return to_optional(parse_rfc3339(text, Mode::Strict));
}

std::optional<UtcInstant> parse_rfc3339_lenient(std::string_view text) {
  return to_optional(parse_rfc3339(text, Mode::Lenient));
}

std::expected<UtcInstant, Rfc3339Error> read_rfc3339_lenient(std::string_view text) {
  return parse_rfc3339(text, Mode::Lenient);
}

std::string_view rfc3339_error_text(Rfc3339Error error) {
  switch (error) {
    case Rfc3339Error::OutOfRange:
      return "input is out of range";
    case Rfc3339Error::Invalid:
      return "input contains invalid characters";
    case Rfc3339Error::TooShort:
      return "premature end of input";
    case Rfc3339Error::TooLong:
      return "trailing input";
  }
  // Reached only by a value that is none of the enumerators.
  return "input contains invalid characters";
}

}  // namespace tolvar::base::time
