#pragma once
// Sleeps that a stop token ends at once, measured on an injectable clock: the real steady clock in the
// program, a ManualClock in tests.
//
//   if (!sleep_for(clock, retry_delay, token)) return RunOutcome::cancelled();

#include <chrono>
#include <expected>
#include <stop_token>

#include "base/runtime/clock.h"
#include "base/runtime/wait_error.h"

namespace tolvar::base::runtime {

/// Sleeps until `clock` reaches `deadline`; returns at once when it has. Fails with WaitError::Cancelled
/// as soon as `token` stops (also when it was stopped before the call).
[[nodiscard]] std::expected<void, WaitError> sleep_until(MonotonicClock& clock, MonoTime deadline,
                                                         std::stop_token token);

/// Sleeps for `duration` of `clock`; a duration of zero or less returns at once. Fails like sleep_until.
[[nodiscard]] std::expected<void, WaitError> sleep_for(MonotonicClock& clock,
                                                       std::chrono::nanoseconds duration,
                                                       std::stop_token token);

}  // namespace tolvar::base::runtime
