/*
 * The arithmetic treats local time as a UTC-typed value: the offset goes on first and comes off
 * last.
 */
#include "usage/reporting_period.h"

#include <chrono>

namespace tolvar::usage {

base::time::UtcInstant local_period_start(LocalPeriod period, const UsageContext& context) {
  using namespace std::chrono;
  // floor rounds towards the past, so an instant before 1970 keeps its own date.
  const sys_days local_date = floor<days>(context.now + context.local_offset);
  sys_days first = local_date;
  if (period == LocalPeriod::Month) {
    const year_month_day date{local_date};
    first = sys_days{date.year() / date.month() / 1};
  }
  return base::time::UtcInstant{first} - context.local_offset;
}

}  // namespace tolvar::usage
