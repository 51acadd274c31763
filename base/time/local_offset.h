#pragma once
// The local time zone's offset from UTC.

#include <chrono>

#include "base/time/instant.h"

namespace tolvar::base::time {

/// The local UTC offset in force at `instant`, in seconds east of UTC (Berlin in summer: +7200), by the
/// process's time-zone rules: the TZ variable, else /etc/localtime. The C library reads them once; a
/// process that changes TZ afterwards must call tzset() for the change to count. 0 when the instant
/// cannot be converted to local time.
[[nodiscard]] std::chrono::seconds local_utc_offset(UtcInstant instant);

}  // namespace tolvar::base::time
