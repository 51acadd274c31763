/*
 * Checks the RFC 3339 writer and readers through their public functions. The writing tests fix the
 * fraction length, the signs of unusual years and the sort order of stored texts. The reading
 * tests run both readers over shared tables, so each text states what the strict and the lenient
 * one must make of it. A round trip then joins the two halves, and the last test pins the message
 * for each kind of failure. Expected instants are built with std::chrono, apart from the code
 * under test.
 */
#include "base/time/rfc3339.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/time/calendar.h"

namespace {

namespace t = tolvar::base::time;
using namespace std::chrono_literals;
using std::chrono::sys_days;

// 2026-03-01T09:05:07 UTC.
const t::UtcInstant kBase = sys_days{std::chrono::year{2026} / 3 / 1} + 9h + 5min + 7s;

TEST(Rfc3339Write, UsesTheShortestOfThreeSixOrNineFractionDigits) {
  struct Case {
    t::UtcInstant instant;
    std::string_view stored;
  };
  // The fraction follows the smallest unit in use: 10 ms + 1 us is 10001 us and takes six digits,
  // while 100 ns takes all nine with its trailing zeros. The instants just before 1970 and at
  // UtcInstant::min() have negative counts, so they also test that the fraction counts forward
  // from the earlier second.
  const Case cases[] = {
      {kBase, "2026-03-01T09:05:07+00:00"},
      {kBase + 250ms, "2026-03-01T09:05:07.250+00:00"},
      {kBase + 500ms, "2026-03-01T09:05:07.500+00:00"},
      {kBase + 1us, "2026-03-01T09:05:07.000001+00:00"},
      {kBase + 100ns, "2026-03-01T09:05:07.000000100+00:00"},
      {kBase + 123456700ns, "2026-03-01T09:05:07.123456700+00:00"},
      {kBase + 999999999ns, "2026-03-01T09:05:07.999999999+00:00"},
      {kBase + 10ms + 1us, "2026-03-01T09:05:07.010001+00:00"},
      {t::UtcInstant{}, "1970-01-01T00:00:00+00:00"},
      {t::UtcInstant{} - 1ns, "1969-12-31T23:59:59.999999999+00:00"},
      {sys_days{std::chrono::year{2024} / 2 / 29} + 23h + 59min + 59s, "2024-02-29T23:59:59+00:00"},
      {t::UtcInstant::min(), "1677-09-21T00:12:43.145224192+00:00"},
      {t::UtcInstant::max(), "2262-04-11T23:47:16.854775807+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(t::to_rfc3339_utc(c.instant), c.stored);
    // The JSON form differs only in its ending.
    std::string z(c.stored.substr(0, c.stored.size() - 6));
    // The six characters cut off above are "+00:00".
    z += "Z";
    EXPECT_EQ(t::to_rfc3339_utc_z(c.instant), z);
  }
}

TEST(Rfc3339Write, SignsYearsOutsideFourDigits) {
  struct Case {
    std::int64_t year;
    std::string_view text;
  };
  // 9999 and 10000 sit on either side of the point where a '+' appears, and 0 and -1 on either
  // side of the '-'. Year -1 also shows that the zeros go between the sign and the digits.
  const Case cases[] = {
      {0, "0000-01-01T00:00:00+00:00"},       {9999, "9999-01-01T00:00:00+00:00"},
      {10000, "+10000-01-01T00:00:00+00:00"}, {123456, "+123456-01-01T00:00:00+00:00"},
      {-1, "-0001-01-01T00:00:00+00:00"},     {-10000, "-10000-01-01T00:00:00+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // These years lie far outside UtcInstant, so the test goes through the overload that takes
    // whole seconds. Its input comes from days_from_civil, times 86400 seconds a day.
    const std::chrono::sys_seconds seconds{std::chrono::seconds{t::days_from_civil(c.year, 1, 1) * 86400}};
    std::string out;
    t::append_rfc3339_utc(out, seconds, 0, t::UtcSuffix::ZeroOffset);
    EXPECT_EQ(out, c.text);
  }
  // The quote already in the string must survive, since the writer appends and does not replace.
  // The fraction is added to second -1, so the text ends in 59.250 and means 0.75 s before 1970.
  std::string out = "\"";
  t::append_rfc3339_utc(out, std::chrono::sys_seconds{-1s}, 250'000'000, t::UtcSuffix::Z);
  EXPECT_EQ(out, "\"1969-12-31T23:59:59.250Z");
}

// Texts of different lengths still sort by time because '+' comes before both '.' and the digits
// in ASCII. "07+00:00" is therefore less than "07.000000100+00:00", although it has no fraction to
// compare. A change to the ending or the separator could break this order.
TEST(Rfc3339Write, SortsStoredTextsInTimeOrder) {
  const std::string noon = t::to_rfc3339_utc(kBase);
  const std::string a_bit_later = t::to_rfc3339_utc(kBase + 100ns);
  const std::string half_a_second_later = t::to_rfc3339_utc(kBase + 500ms);
  const std::string next_second = t::to_rfc3339_utc(kBase + 1s);
  EXPECT_LT(noon, a_bit_later);
  EXPECT_LT(a_bit_later, half_a_second_later);
  EXPECT_LT(half_a_second_later, next_second);
}

// An empty optional stands for a refusal, so one comparison covers both a wrong instant and a text
// wrongly accepted or refused.
struct ReadCase {
  std::string_view text;
  std::optional<t::UtcInstant> strict;  // none: rejected
  std::optional<t::UtcInstant> lenient;
};

// Midnight UTC, so that the expected values show the offset arithmetic: 10:00 at -05:30 is 15 h 30
// min later, and 00:30 at +23:59 is 23 h 29 min earlier, on the day before.
const t::UtcInstant kJan1 = sys_days{std::chrono::year{2026} / 1 / 1};

// Texts both readers treat alike.
const ReadCase kCommon[] = {
    {"2026-01-01T10:00:00+02:00", kJan1 + 8h, kJan1 + 8h},
    {"2026-01-01T10:00:00-05:30", kJan1 + 15h + 30min, kJan1 + 15h + 30min},
    {"2026-01-01T00:30:00+23:59", kJan1 - 23h - 29min, kJan1 - 23h - 29min},
    {"2026-01-01T10:00:00Z", kJan1 + 10h, kJan1 + 10h},
    {"2026-01-01t10:00:00z", kJan1 + 10h, kJan1 + 10h},
    {"2026-01-01 10:00:00-00:00", kJan1 + 10h, kJan1 + 10h},
    {"2026-03-01T09:05:07.123456700+00:00", kBase + 123456700ns, kBase + 123456700ns},
    {"2026-03-01T09:05:07.5Z", kBase + 500ms, kBase + 500ms},
    {"2026-03-01T09:05:07.1234567899999Z", kBase + 123456789ns, kBase + 123456789ns},  // cut, not rounded
    {"2024-02-29T00:00:00Z", sys_days{std::chrono::year{2024} / 2 / 29},
     sys_days{std::chrono::year{2024} / 2 / 29}},
    {"2026-12-31T23:59:60Z", kJan1 + std::chrono::days{365}, kJan1 + std::chrono::days{365}},  // leap second
    {"1969-12-31T23:59:59.999999999Z", t::UtcInstant{} - 1ns, t::UtcInstant{} - 1ns},
    {"", {}, {}},
    {"2026-01-01", {}, {}},
    {"2026-01-01T10:00:00", {}, {}},  // no offset
    {"2026-01-01T10:00Z", {}, {}},    // no seconds
    {"2026-1-01T10:00:00Z", {}, {}},
    {"26-01-01T10:00:00Z", {}, {}},
    {"+2026-01-01T10:00:00Z", {}, {}},
    {"12026-01-01T10:00:00Z", {}, {}},
    {"2026-01-01X10:00:00Z", {}, {}},
    {"2026-13-01T10:00:00Z", {}, {}},
    {"2026-00-01T10:00:00Z", {}, {}},
    {"2026-01-00T10:00:00Z", {}, {}},
    {"2026-02-29T10:00:00Z", {}, {}},  // 2026 has no leap day
    {"2026-04-31T10:00:00Z", {}, {}},
    {"2026-01-01T24:00:00Z", {}, {}},
    {"2026-01-01T10:60:00Z", {}, {}},
    {"2026-01-01T10:00:61Z", {}, {}},
    {"2026-01-01T10:00:00.Z", {}, {}},  // a fraction needs a digit
    {"2026-01-01T10:00:00,5Z", {}, {}},
    {"2026-01-01T10:00:00+24:00", {}, {}},
    {"2026-01-01T10:00:00+02:60", {}, {}},
    {"2026-01-01T10:00:00+0200", {}, {}},
    {"2026-01-01T10:00:00+02", {}, {}},
    {"2026-01-01T10:00:00Zjunk", {}, {}},
    {" 2026-01-01T10:00:00Z", {}, {}},
    {"2026-01-01T10:00:00 UT", {}, {}},
    {"2026-01-01T10:00:00UTCZ", {}, {}},
    {"0001-01-01T00:00:00Z", {}, {}},  // outside the nanosecond range
    {"9999-12-31T23:59:59Z", {}, {}},
};

// Texts only the lenient reader accepts.
const ReadCase kLenientOnly[] = {
    {"2026-01-01T10:00:00 Z", {}, kJan1 + 10h},
    {"2026-01-01T10:00:00\t +02:00", {}, kJan1 + 8h},
    {"2026-01-01T10:00:00\xC2\xA0Z", {}, kJan1 + 10h},  // no-break space
    {"2026-01-01T10:00:00UTC", {}, kJan1 + 10h},
    {"2026-01-01 10:00:00 UTC", {}, kJan1 + 10h},
    {"2026-01-01T10:00:00.25 utc", {}, kJan1 + 10h + 250ms},
    {"2026-01-01T10:00:00 uTc", {}, kJan1 + 10h},
    {"2026-01-01T10:00:00Z \n", {}, kJan1 + 10h},  // white space after the offset
};

TEST(Rfc3339Read, StrictAndLenientAcceptTheirForms) {
  // Spans let one loop take both tables despite their different lengths. Both readers run on every
  // row, so the second table also proves that the strict reader refuses those texts.
  for (std::span<const ReadCase> table :
       {std::span<const ReadCase>(kCommon), std::span<const ReadCase>(kLenientOnly)}) {
    for (const ReadCase& c : table) {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(t::parse_rfc3339_strict(c.text), c.strict);
      EXPECT_EQ(t::parse_rfc3339_lenient(c.text), c.lenient);
    }
  }
}

TEST(Rfc3339Read, ReadsBackWhatIsWritten) {
  // The instants cover no fraction and each of the three fraction lengths, plus both ends of the
  // range. The earliest one reads back only because the parser borrows a second before it
  // multiplies; the latest one leaves no room for a single nanosecond more.
  for (t::UtcInstant instant : {kBase, kBase + 250ms, kBase + 1us, kBase + 100ns, t::UtcInstant{} - 1ns,
                                t::UtcInstant::min(), t::UtcInstant::max()}) {
    const std::string stored = t::to_rfc3339_utc(instant);
    SCOPED_TRACE(stored);
    // The strict reader must accept both written endings, not just the stored one.
    EXPECT_EQ(t::parse_rfc3339_strict(stored), instant);
    EXPECT_EQ(t::parse_rfc3339_strict(t::to_rfc3339_utc_z(instant)), instant);
    EXPECT_EQ(t::parse_rfc3339_lenient(t::to_rfc3339_utc_z(instant)), instant);
  }
}

TEST(Rfc3339Read, LenientReaderNamesWhyATextFails) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Where reading stops decides the message. "+01" ends where a ':' is due and is premature,
  // whereas "+01:00:00" has a complete offset and leaves ":00" as trailing input. In " GMT" the
  // blank is skipped, and the 'G' is then neither a sign nor the start of "UTC".
  const Case cases[] = {
      {"2026-01-02", "premature end of input"},
      {"", "premature end of input"},
      {"2026-01-02T03:04:05", "premature end of input"},
      {"2026-01-02T03:04:05.", "premature end of input"},
      {"2026-01-02T03:04:05+01", "premature end of input"},
      {"2026-01-02X03:04:05Z", "input contains invalid characters"},
      {"2026/01/02T03:04:05Z", "input contains invalid characters"},
      {"2026-01-02T03:04:05.xZ", "input contains invalid characters"},
      {"2026-01-02T03:04:05 GMT", "input contains invalid characters"},
      {"2026-13-02T03:04:05Z", "input is out of range"},
      {"2026-13-0x", "input is out of range"},  // the month fails before the day is looked at
      {"2026-02-30T03:04:05Z", "input is out of range"},
      {"2026-01-02T24:04:05Z", "input is out of range"},
      {"2026-01-02T03:04:05+24:00", "input is out of range"},
      {"0001-01-01T00:00:00Z", "input is out of range"},
      {"2026-01-02T03:04:05Z x", "trailing input"},
      {"2026-01-02T03:04:05+01:00:00", "trailing input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = t::read_rfc3339_lenient(c.text);
    // This must stop the test on success, because calling error() on a result that holds a value
    // is undefined.
    ASSERT_FALSE(read);
    EXPECT_EQ(t::rfc3339_error_text(read.error()), c.error);
  }
  // 04:04:05 at one hour east of UTC is 03:04:05 UTC, so two different spellings must give the
  // same instant.
  EXPECT_EQ(t::read_rfc3339_lenient("2026-01-02T04:04:05+01:00"),
            t::read_rfc3339_lenient("2026-01-02 03:04:05 UTC"));
}

}  // namespace
