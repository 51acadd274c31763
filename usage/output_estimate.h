#pragma once
// How many output tokens the next model call will likely produce, from the calls recorded lately; the
// agent core projects the call's cost from it before the budget check.

#include <cstdint>

#include "storage/usage_store.h"

namespace tolvar::usage {

/// How many of the newest usage rows, across every session and provider, the estimate looks at.
inline constexpr std::uint64_t kOutputEstimateSample = 20;
/// The estimate when there is nothing to go by.
inline constexpr std::uint64_t kDefaultOutputEstimate = 800;

/// The 75th percentile (nearest rank) of the output tokens of the newest kOutputEstimateSample usage
/// rows, at least 1, and at most `cap` (the run's max_tokens). With no rows, or when the store fails,
/// kDefaultOutputEstimate capped likewise; a failure is not reported. Blocks on the store.
[[nodiscard]] std::uint64_t estimate_output_tokens(storage::UsageStore& store, std::uint32_t cap);

}  // namespace tolvar::usage
