#pragma once
// The local calendar periods that day and month budgets and the usage summary count from.
//
// A period starts at local midnight, turned into UTC with the offset in force at the moment of the
// question, also when the offset at that midnight was another one (across a change to or from summer
// time the start is then an hour off the true local midnight). Lists of daily costs use UTC dates
// instead; the store groups them.

#include "base/time/instant.h"
#include "usage/usage_context.h"

namespace tolvar::usage {

enum class LocalPeriod {
  Day,    // the current local day
  Month,  // the current local month
};

/// The UTC instant at which the current local day or month began: 00:00:00 of the local date of
/// `context.now + context.local_offset` (of the first of its month), minus that same offset.
[[nodiscard]] base::time::UtcInstant local_period_start(LocalPeriod period, const UsageContext& context);

}  // namespace tolvar::usage
