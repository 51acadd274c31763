#pragma once
// UsageContext: the circumstances of one budget check or usage summary — whose usage (session, run) and
// when (the instant and the local UTC offset in force at it).

#include <chrono>
#include <string>

#include "base/time/instant.h"

namespace tolvar::usage {

struct UsageContext {
  std::string session_id{};
  /// Empty when there is no run.
  std::string run_id{};
  base::time::UtcInstant now{};
  /// The local offset from UTC in force at `now`, seconds east of UTC (Berlin in summer: +7200).
  std::chrono::seconds local_offset{0};

  bool operator==(const UsageContext&) const = default;
};

}  // namespace tolvar::usage
