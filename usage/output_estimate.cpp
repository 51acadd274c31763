/*
 * Guesses how many tokens a coming call will produce from the store's recent output counts, using
 * their upper quartile, or a default when the reading fails or finds none.
 */
#include "usage/output_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace tolvar::usage {
namespace {

// Needs at least one count, since n - 1 would wrap on an empty list; the caller checks this. Takes
// a copy because it sorts.
std::uint64_t percentile_75(std::vector<std::uint64_t> counts) {
  std::sort(counts.begin(), counts.end());
  const std::size_t n = counts.size();
  // Nearest rank: the smallest count that at least 75 % of the counts do not exceed.
  const double rank = std::ceil(0.75 * static_cast<double>(n)) - 1.0;
  // Four counts give ceil(3.0) - 1 = 2, the third smallest.
  const std::size_t position = std::min(static_cast<std::size_t>(std::max(rank, 0.0)), n - 1);
  return std::max<std::uint64_t>(counts[position], 1);
}

}  // namespace

std::uint64_t estimate_output_tokens(storage::UsageStore& store, std::uint32_t cap) {
  auto recent = store.recent_output_tokens(kOutputEstimateSample);
  const std::uint64_t estimate =
      recent && !recent->empty() ? percentile_75(std::move(*recent)) : kDefaultOutputEstimate;
  // The cap applies last, to the default as well, so a cap of 0 overrides the minimum of 1.
  return std::min<std::uint64_t>(estimate, cap);
}

}  // namespace tolvar::usage
