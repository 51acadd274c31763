#pragma once
// The proleptic Gregorian calendar as day numbers: conversions between a civil date and the days since
// 1970-01-01, valid for every year a 64-bit day count can reach.

#include <cstdint>

namespace tolvar::base::time {

struct CivilDate {
  std::int64_t year = 1970;  // astronomical numbering: year 0 is 1 BC
  unsigned month = 1;        // 1..12
  unsigned day = 1;          // 1..31
  bool operator==(const CivilDate&) const = default;
};

constexpr bool is_leap_year(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

/// The number of days of `month` (1..12) in `year`.
constexpr unsigned days_in_month(std::int64_t year, unsigned month) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

/// Days from 1970-01-01 to the given date (negative before it). The month must be 1..12 and the day
/// 1..days_in_month().
constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years start in March here, so the leap day is the last day of a year; 400-year eras repeat exactly.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);                            // 0..399
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // 0..365
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

/// The date that lies `days` days after 1970-01-01 (before it when negative).
constexpr CivilDate civil_from_days(std::int64_t days) {
  days += 719468;  // count from 0000-03-01
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);  // 0..146096
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;  // 0..399
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;  // 0 = March
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  return {static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace tolvar::base::time
