/*
 * Checks the conversions between civil dates and day numbers in both directions, first against
 * fixed pairs and then against std::chrono's calendar, one day after another. Every pair is tested
 * both ways, so the two functions cannot agree on a shared mistake and still pass. The leap-year
 * and month-length rules are tested on their own at the end.
 */
#include "base/time/calendar.h"

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

namespace {

namespace t = tolvar::base::time;

TEST(Calendar, ConvertsKnownDates) {
  struct Case {
    t::CivilDate date;
    std::int64_t days;
  };
  const Case cases[] = {
      {{1970, 1, 1}, 0},     {{1969, 12, 31}, -1},    {{2000, 2, 29}, 11016},
      {{2000, 3, 1}, 11017}, {{2026, 3, 1}, 20513},   {{1900, 3, 1}, -25508},
      {{0, 1, 1}, -719528},  {{-1, 12, 31}, -719529}, {{10000, 1, 1}, 2932897},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    EXPECT_EQ(t::days_from_civil(c.date.year, c.date.month, c.date.day), c.days);
    EXPECT_EQ(t::civil_from_days(c.days), c.date);
  }
}

TEST(Calendar, AgreesWithTheStandardLibraryDayByDay) {
  // std::chrono's calendar covers years -32767..32767; walk a stretch around every 400-year seam.
  using namespace std::chrono;
  // Each walk covers 1098 days, at least three whole years. Starting at 1899 or 2099 therefore
  // also crosses a century year without a leap day, and starting at 1969 crosses day number 0.
  for (int start_year : {-32000, -401, -1, 1600, 1899, 1969, 1999, 2099, 2399, 32000}) {
    const sys_days first{year{start_year} / January / 1};
    for (int offset = 0; offset < 3 * 366; ++offset) {
      const sys_days d = first + days{offset};
      const year_month_day ymd{d};
      const t::CivilDate expected{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                  static_cast<unsigned>(ymd.day())};
      const std::int64_t n = d.time_since_epoch().count();
      // ASSERT stops at the first wrong day, which n names; EXPECT would repeat one broken rule
      // for thousands of days.
      ASSERT_EQ(t::civil_from_days(n), expected) << n;
      ASSERT_EQ(t::days_from_civil(expected.year, expected.month, expected.day), n) << n;
    }
  }
}

TEST(Calendar, KnowsLeapYearsAndMonthLengths) {
  EXPECT_TRUE(t::is_leap_year(2024));
  EXPECT_TRUE(t::is_leap_year(2000));
  EXPECT_TRUE(t::is_leap_year(0));
  EXPECT_TRUE(t::is_leap_year(-4));
  EXPECT_FALSE(t::is_leap_year(1900));
  EXPECT_FALSE(t::is_leap_year(2026));
  EXPECT_FALSE(t::is_leap_year(-1));
  EXPECT_EQ(t::days_in_month(2024, 2), 29u);
  EXPECT_EQ(t::days_in_month(2026, 2), 28u);
  EXPECT_EQ(t::days_in_month(2026, 4), 30u);
  EXPECT_EQ(t::days_in_month(2026, 12), 31u);
}

}  // namespace
