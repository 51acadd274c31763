#pragma once
// Why a blocking wait of the runtime kit ended without its result.
//
// Every wait of the kit (channel send and receive, one-shot receive, watch waits, sleeps, job and task
// waits) reports its outcome as a value: the result, or one of these kinds. None of them throws.

#include <iosfwd>
#include <string_view>

namespace tolvar::base::runtime {

enum class WaitError {
  /// The wait's stop token was stopped before the wait could complete.
  Cancelled,
  /// The other side is gone and nothing more can arrive: the receiver of a channel or one-shot was
  /// dropped ("receiver gone"), every sender of a channel was dropped and its queue is empty (end of
  /// stream), a one-shot sender was dropped without sending, every setter of a watch cell was dropped, or
  /// a job ended without a result.
  Closed,
  /// The deadline of a timed wait passed first.
  TimedOut,
};

/// A short lower-case text for the kind: "cancelled", "closed" or "timed out".
std::string_view describe(WaitError error);

/// Writes describe(error); lets test failures name the kind.
std::ostream& operator<<(std::ostream& out, WaitError error);

}  // namespace tolvar::base::runtime
