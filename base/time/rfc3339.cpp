#include "base/time/rfc3339.h"

#include <cassert>
#include <iterator>

#include <fmt/format.h>

#include "base/text/case.h"
#include "base/text/white_space.h"
#include "base/time/calendar.h"

namespace tolvar::base::time {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

void append_fraction(std::string& out, std::uint32_t nanos) {
  if (nanos == 0) return;
  if (nanos % 1'000'000 == 0) {
    fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
  } else {
    fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
  }
}

enum class Mode { Strict, Lenient };

// Reads exactly `count` ASCII digits at `pos`.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, std::int64_t& value) {
  if (text.size() - pos < count) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool read_char(std::string_view text, std::size_t& pos, char expected) {
  if (pos >= text.size() || text[pos] != expected) return false;
  ++pos;
  return true;
}

// Reads the offset at `pos` into seconds east of UTC.
bool read_offset(std::string_view text, std::size_t& pos, Mode mode, std::int64_t& offset) {
  if (pos >= text.size()) return false;
  const char c = text[pos];
  if (c == 'Z' || c == 'z') {
    ++pos;
    offset = 0;
    return true;
  }
  if (mode == Mode::Lenient && text.size() - pos >= 3 &&
      text::equals_ignore_ascii_case(text.substr(pos, 3), "UTC")) {
    pos += 3;
    offset = 0;
    return true;
  }
  if (c != '+' && c != '-') return false;
  ++pos;
  std::int64_t hours = 0;
  std::int64_t minutes = 0;
  if (!read_digits(text, pos, 2, hours) || !read_char(text, pos, ':') || !read_digits(text, pos, 2, minutes))
    return false;
  if (hours > 23 || minutes > 59) return false;
  offset = (c == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  return true;
}

std::optional<UtcInstant> parse_rfc3339(std::string_view text, Mode mode) {
  std::size_t pos = 0;
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(text, pos, 4, year) || !read_char(text, pos, '-') || !read_digits(text, pos, 2, month) ||
      !read_char(text, pos, '-') || !read_digits(text, pos, 2, day))
    return std::nullopt;
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!read_digits(text, pos, 2, hour) || !read_char(text, pos, ':') || !read_digits(text, pos, 2, minute) ||
      !read_char(text, pos, ':') || !read_digits(text, pos, 2, second))
    return std::nullopt;

  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
      if (pos - start < 9) nanos = nanos * 10 + (text[pos] - '0');
    }
    if (pos == start) return std::nullopt;
    for (std::size_t digits = pos - start; digits < 9; ++digits)
      nanos *= 10;
  }

  if (mode == Mode::Lenient) pos = text.size() - text::trim_white_space_start(text.substr(pos)).size();
  std::int64_t offset = 0;
  if (!read_offset(text, pos, mode, offset) || pos != text.size()) return std::nullopt;

  if (month < 1 || month > 12) return std::nullopt;
  if (day < 1 || day > days_in_month(year, static_cast<unsigned>(month))) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;

  const std::int64_t seconds =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kSecondsPerDay +
      hour * 3600 + minute * 60 + second - offset;
  // Borrow a second for a negative instant so that the earliest representable ones do not overflow
  // on the way (seconds * 1e9 alone may lie below the range that adding the fraction gets back into).
  std::int64_t whole = seconds;
  if (whole < 0 && nanos > 0) {
    whole += 1;
    nanos -= 1'000'000'000;
  }
  std::int64_t count = 0;
  if (__builtin_mul_overflow(whole, std::int64_t{1'000'000'000}, &count) ||
      __builtin_add_overflow(count, nanos, &count))
    return std::nullopt;
  return UtcInstant(std::chrono::nanoseconds(count));
}

}  // namespace

void append_rfc3339_utc(std::string& out, std::chrono::sys_seconds seconds, std::uint32_t nanos,
                        UtcSuffix suffix) {
  assert(nanos < 1'000'000'000 && "nanoseconds within a second");
  const std::int64_t total = seconds.time_since_epoch().count();
  const std::int64_t days = floor_div(total, kSecondsPerDay);
  const std::int64_t second_of_day = total - days * kSecondsPerDay;
  const CivilDate date = civil_from_days(days);

  auto it = std::back_inserter(out);
  if (date.year >= 0 && date.year <= 9999)
    fmt::format_to(it, "{:04}", date.year);
  else if (date.year > 9999)
    fmt::format_to(it, "+{}", date.year);
  else
    fmt::format_to(it, "-{:04}", -date.year);
  fmt::format_to(it, "-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, second_of_day / 3600,
                 second_of_day / 60 % 60, second_of_day % 60);
  append_fraction(out, nanos);
  out += suffix == UtcSuffix::Z ? "Z" : "+00:00";
}

void append_rfc3339_utc(std::string& out, UtcInstant instant, UtcSuffix suffix) {
  // Split by hand: std::chrono::floor overflows on the earliest instants when it compares its result.
  const std::int64_t count = instant.time_since_epoch().count();
  std::int64_t seconds = count / 1'000'000'000;
  std::int64_t nanos = count % 1'000'000'000;
  if (nanos < 0) {
    seconds -= 1;
    nanos += 1'000'000'000;
  }
  append_rfc3339_utc(out, std::chrono::sys_seconds{std::chrono::seconds{seconds}},
                     static_cast<std::uint32_t>(nanos), suffix);
}

std::string to_rfc3339_utc(UtcInstant instant) {
  std::string out;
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
  return parse_rfc3339(text, Mode::Strict);
}

std::optional<UtcInstant> parse_rfc3339_lenient(std::string_view text) {
  return parse_rfc3339(text, Mode::Lenient);
}

}  // namespace tolvar::base::time
