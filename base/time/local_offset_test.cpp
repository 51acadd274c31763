/*
 * Checks local_utc_offset against known zones by switching the whole process to a zone and asking
 * for offsets around its clock changes. The fixture saves TZ before a test, use_zone sets it, and
 * TearDown puts it back. Because TZ is shared by the process, these tests must not run beside
 * other threads that use local time. The named zones must be present in the system's time-zone
 * data.
 */
#include "base/time/local_offset.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace t = tolvar::base::time;
using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::year;

// Puts the process into one time zone for a test and restores the previous TZ afterwards.
class LocalOffset : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied because a later setenv may invalidate getenv's pointer. An unset TZ
    // leaves m_saved without a value, so TearDown removes the variable again.
    if (const char* tz = std::getenv("TZ")) m_saved = tz;
  }
  void TearDown() override {
    if (m_saved)
      setenv("TZ", m_saved->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void use_zone(const char* zone) {
    setenv("TZ", zone, 1);
    // localtime_r need not look at TZ again by itself, so without this call a second use_zone in
    // one test could go unnoticed.
    tzset();
  }

 private:
  std::optional<std::string> m_saved;
};

struct Case {
  t::UtcInstant instant;
  std::chrono::seconds offset;
};

void expect_offsets(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instant.time_since_epoch().count());
    EXPECT_EQ(t::local_utc_offset(c.instant), c.offset);
  }
}

TEST_F(LocalOffset, FollowsBerlinAcrossBothSummerTimeChanges) {
  use_zone("Europe/Berlin");
  // Summer time runs from 2026-03-29 01:00 UTC to 2026-10-25 01:00 UTC.
  const t::UtcInstant spring = sys_days{year{2026} / 3 / 29} + 1h;
  const t::UtcInstant autumn = sys_days{year{2026} / 10 / 25} + 1h;
  expect_offsets({
      {spring - 1s, 1h},
      {spring - 1ns, 1h},
      {spring, 2h},
      {autumn - 1s, 2h},
      {autumn, 1h},
  });
}

TEST_F(LocalOffset, FollowsNewYorkAcrossBothSummerTimeChanges) {
  use_zone("America/New_York");
  // Daylight time runs from 2026-03-08 07:00 UTC to 2026-11-01 06:00 UTC.
  const t::UtcInstant spring = sys_days{year{2026} / 3 / 8} + 7h;
  const t::UtcInstant autumn = sys_days{year{2026} / 11 / 1} + 6h;
  expect_offsets({
      {spring - 1s, -5h},
      {spring, -4h},
      {autumn - 1s, -4h},
      {autumn, -5h},
      {sys_days{year{1960} / 1 / 15} + 12h, -5h},  // before 1970 too
      {sys_days{year{1960} / 7 / 15} + 12h, -4h},
  });
}

TEST_F(LocalOffset, KeepsOffsetsThatAreNotWholeHours) {
  use_zone("Asia/Kathmandu");
  expect_offsets({{sys_days{year{2026} / 1 / 1}, 5h + 45min}, {sys_days{year{1985} / 6 / 1}, 5h + 30min}});
  use_zone("UTC");
  // The earliest instant divides to -9223372036 with a negative remainder and so rounds down to
  // second -9223372037.
  expect_offsets(
      {{sys_days{year{2026} / 7 / 1}, 0s}, {t::UtcInstant::min(), 0s}, {t::UtcInstant::max(), 0s}});
}

}  // namespace
