#include "base/time/local_offset.h"

#include <cstdint>
#include <ctime>

namespace tolvar::base::time {

std::chrono::seconds local_utc_offset(UtcInstant instant) {
  // Whole seconds, rounded down; std::chrono::floor would overflow on the earliest instants.
  const std::int64_t count = instant.time_since_epoch().count();
  const std::int64_t seconds = count / 1'000'000'000 - (count % 1'000'000'000 < 0 ? 1 : 0);
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::chrono::seconds{0};
  return std::chrono::seconds{local.tm_gmtoff};
}

}  // namespace tolvar::base::time
