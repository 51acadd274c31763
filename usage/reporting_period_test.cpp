#include "usage/reporting_period.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/time/local_offset.h"
#include "base/time/rfc3339.h"
#include "testing/instants.h"

namespace usage = tolvar::usage;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using tolvar::base::time::to_rfc3339_utc_z;
using tolvar::base::time::UtcInstant;

namespace {

using tolvar::testing::at;

std::string day_start(std::string_view now, seconds offset) {
  return to_rfc3339_utc_z(
      usage::local_period_start(usage::LocalPeriod::Day, {.now = at(now), .local_offset = offset}));
}

std::string month_start(std::string_view now, seconds offset) {
  return to_rfc3339_utc_z(
      usage::local_period_start(usage::LocalPeriod::Month, {.now = at(now), .local_offset = offset}));
}

TEST(LocalPeriodStart, LocalMidnightWithTheOffsetOfNow) {
  struct Case {
    const char* what;
    std::string_view now;
    seconds offset;
    std::string_view day;
    std::string_view month;
  };
  const Case cases[] = {
      {"00:30 on the 1st at +02:00", "2026-03-01T00:30:00+02:00", hours(2), "2026-02-28T22:00:00Z",
       "2026-02-28T22:00:00Z"},
      {"23:30 on the 31st at -05:00", "2026-01-31T23:30:00-05:00", -hours(5), "2026-01-31T05:00:00Z",
       "2026-01-01T05:00:00Z"},
      {"UTC", "2026-06-15T12:34:56.789Z", seconds(0), "2026-06-15T00:00:00Z", "2026-06-01T00:00:00Z"},
      {"exactly local midnight", "2026-06-15T00:00:00+03:00", hours(3), "2026-06-14T21:00:00Z",
       "2026-05-31T21:00:00Z"},
      {"a nanosecond before local midnight", "2026-06-14T23:59:59.999999999+03:00", hours(3),
       "2026-06-13T21:00:00Z", "2026-05-31T21:00:00Z"},
      {"new year's eve in the west", "2026-12-31T22:00:00-05:00", -hours(5), "2026-12-31T05:00:00Z",
       "2026-12-01T05:00:00Z"},
      {"new year's day in the east, still December in UTC", "2027-01-01T08:00:00+14:00", hours(14),
       "2026-12-31T10:00:00Z", "2026-12-31T10:00:00Z"},
      {"a leap day", "2028-02-29T12:00:00-12:00", -hours(12), "2028-02-29T12:00:00Z", "2028-02-01T12:00:00Z"},
      {"a quarter-hour offset", "2026-06-16T00:05:00+05:45", hours(5) + minutes(45), "2026-06-15T18:15:00Z",
       "2026-05-31T18:15:00Z"},
      {"before 1970", "1969-12-31T23:00:00+00:00", seconds(0), "1969-12-31T00:00:00Z",
       "1969-12-01T00:00:00Z"},
      // Central Europe moves from +01:00 to +02:00 at 2026-03-29T01:00Z. Before the change the true
      // local midnight counts; after it the start is taken with the new offset, an hour before the true
      // midnight (which was at +01:00), for the month as well.
      {"spring, before the change", "2026-03-29T01:30:00+01:00", hours(1), "2026-03-28T23:00:00Z",
       "2026-02-28T23:00:00Z"},
      {"spring, after the change", "2026-03-29T12:00:00+02:00", hours(2), "2026-03-28T22:00:00Z",
       "2026-02-28T22:00:00Z"},
      // And back from +02:00 to +01:00 at 2026-10-25T01:00Z: after the change the start is an hour late.
      {"autumn, before the change", "2026-10-25T02:30:00+02:00", hours(2), "2026-10-24T22:00:00Z",
       "2026-09-30T22:00:00Z"},
      {"autumn, after the change", "2026-10-25T13:00:00+01:00", hours(1), "2026-10-24T23:00:00Z",
       "2026-09-30T23:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(day_start(c.now, c.offset), c.day);
    EXPECT_EQ(month_start(c.now, c.offset), c.month);
  }
}

// The same change taken from the process's time-zone rules, as the shell reads the offset of now.
class CentralEuropeanTime : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = getenv("TZ")) m_saved = tz;
    // POSIX rules, so no time-zone database is needed: CET, summer time from the last Sunday of March
    // 02:00 to the last Sunday of October 03:00.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (m_saved)
      setenv("TZ", m_saved->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> m_saved;
};

TEST_F(CentralEuropeanTime, PeriodStartsOnBothSidesOfTheChange) {
  struct Case {
    std::string_view now;
    seconds offset;
    std::string_view day;
  };
  const Case cases[] = {
      {"2026-03-29T00:59:59Z", hours(1), "2026-03-28T23:00:00Z"},
      {"2026-03-29T01:00:00Z", hours(2), "2026-03-28T22:00:00Z"},
      {"2026-10-25T00:59:59Z", hours(2), "2026-10-24T22:00:00Z"},
      {"2026-10-25T01:00:00Z", hours(1), "2026-10-24T23:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    UtcInstant now = at(c.now);
    seconds offset = tolvar::base::time::local_utc_offset(now);
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(day_start(c.now, offset), c.day);
  }
}

}  // namespace
