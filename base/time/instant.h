#pragma once
// The one type of an instant: nanoseconds since 1970-01-01T00:00:00 UTC, leap seconds not counted.
// Its 64-bit count spans the years 1677 to 2262.

#include <chrono>

namespace tolvar::base::time {

using UtcInstant = std::chrono::sys_time<std::chrono::nanoseconds>;

}  // namespace tolvar::base::time
