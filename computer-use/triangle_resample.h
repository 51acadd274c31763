#pragma once
// Shrinking a screenshot: a separable triangle (linear) filter, first along the columns (the vertical
// pass), then along the rows (the horizontal pass).
//
// Output sample i of an axis with n source and m output samples sits at source position
// c = (i + 0.5) × n / m. A source sample j (centre j + 0.5) weighs 1 − |d| when |d| < 1 and 0 otherwise,
// where d = (j + 0.5 − c) / max(1, n / m): the filter widens with the reduction, so every source pixel
// counts. The weights of each output sample are normalized to sum 1 (near the edges fewer samples
// share the weight), and each channel, alpha included, is filtered on its own.

#include <cstdint>

#include "computer-use/rgba_image.h"

namespace tolvar::computer_use {

/// `source` resampled to exactly `width` × `height` (each at least 1). Each channel of the result is
/// within ±1 of the exact filter's value rounded to the nearest integer. A source without pixels gives
/// transparent black. Growing an axis works too (the filter then interpolates linearly).
[[nodiscard]] RgbaImage resample_triangle(const RgbaView& source, std::uint32_t width, std::uint32_t height);

}  // namespace tolvar::computer_use
