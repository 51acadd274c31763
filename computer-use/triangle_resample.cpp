#include "computer-use/triangle_resample.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

namespace tolvar::computer_use {
namespace {

// The filter of one axis. Output sample i takes `taps` source samples from `first[i]` on, weighted by
// weights[i * taps ...]; every output has the same number of taps (zero weights fill the ones it does
// not need, and near the far edge its window shifts left), so the loops over them have no ragged ends.
// The weights are computed in double precision and kept as floats: a channel sum then stays within
// about 1e-4 of the exact one, far inside the rounding to 8 bits.
struct AxisFilter {
  std::vector<std::uint32_t> first;
  std::vector<float> weights;
  std::uint32_t taps = 0;
};

AxisFilter axis_filter(std::uint32_t sources, std::uint32_t outputs) {
  const double ratio = static_cast<double>(sources) / outputs;
  const double spread = std::max(1.0, ratio);
  struct Window {
    std::int64_t first;
    std::vector<double> weights;
  };
  std::vector<Window> windows(outputs);
  std::size_t taps = 1;
  for (std::uint32_t i = 0; i < outputs; ++i) {
    const double centre = (i + 0.5) * ratio;
    // Samples farther than `spread` from the centre weigh nothing.
    std::int64_t low = static_cast<std::int64_t>(std::floor(centre - spread));
    std::int64_t high = static_cast<std::int64_t>(std::ceil(centre + spread));
    low = std::clamp<std::int64_t>(low, 0, sources - 1);
    high = std::clamp<std::int64_t>(high, low + 1, sources);
    std::vector<double>& w = windows[i].weights;
    double sum = 0;
    for (std::int64_t j = low; j < high; ++j) {
      const double d = std::fabs((static_cast<double>(j) + 0.5 - centre) / spread);
      w.push_back(d < 1 ? 1 - d : 0);
      sum += w.back();
    }
    for (double& weight : w)
      weight = sum > 0 ? weight / sum : 0;
    // Zero weights at either end cost work and change nothing.
    while (w.size() > 1 && w.back() == 0)
      w.pop_back();
    std::size_t lead = 0;
    while (lead + 1 < w.size() && w[lead] == 0)
      ++lead;
    w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(lead));
    windows[i].first = low + static_cast<std::int64_t>(lead);
    taps = std::max(taps, w.size());
  }
  AxisFilter filter;
  filter.taps = static_cast<std::uint32_t>(taps);
  filter.first.resize(outputs);
  filter.weights.assign(taps * outputs, 0.0f);
  for (std::uint32_t i = 0; i < outputs; ++i) {
    // Every window lies inside the axis, so one of `taps` samples fits too once shifted left.
    const std::int64_t first =
        std::min<std::int64_t>(windows[i].first, sources - static_cast<std::int64_t>(taps));
    filter.first[i] = static_cast<std::uint32_t>(first);
    float* out = &filter.weights[i * taps + static_cast<std::size_t>(windows[i].first - first)];
    for (double weight : windows[i].weights)
      *out++ = static_cast<float>(weight);
  }
  return filter;
}

// The kernels below are where the time goes. On x86-64 they are built for x86-64-v3 (AVX2 with FMA) as
// well as for the baseline, and the loader picks the variant the processor runs. (Not under
// ThreadSanitizer: its runtime is not up yet when the loader asks which variant to use.)
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define HOT_LOOP __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define HOT_LOOP
#endif

// The vertical pass adds N source rows into the row of sums `acc` (or starts it) in one sweep over it:
// acc[i] (+)= Σ w[k] × rows[k][i]. Inlined into the kernels below, each built for its N.
template <int N>
[[gnu::always_inline]] inline void weigh_rows(float* __restrict acc, const std::uint8_t* const* rows,
                                              const float* w, std::size_t n, bool accumulate) {
  const std::uint8_t* __restrict a = rows[0];
  const std::uint8_t* __restrict b = rows[N > 1 ? 1 : 0];
  const std::uint8_t* __restrict c = rows[N > 2 ? 2 : 0];
  const std::uint8_t* __restrict d = rows[N > 3 ? 3 : 0];
  auto sum = [&](std::size_t i) {
    float s = w[0] * static_cast<float>(a[i]);
    if constexpr (N > 1) s += w[1] * static_cast<float>(b[i]);
    if constexpr (N > 2) s += w[2] * static_cast<float>(c[i]);
    if constexpr (N > 3) s += w[3] * static_cast<float>(d[i]);
    return s;
  };
  if (accumulate) {
    for (std::size_t i = 0; i < n; ++i)
      acc[i] += sum(i);
  } else {
    for (std::size_t i = 0; i < n; ++i)
      acc[i] = sum(i);
  }
}

HOT_LOOP void weigh_four_rows(float* acc, const std::uint8_t* const* rows, const float* w, std::size_t n,
                              bool accumulate) {
  weigh_rows<4>(acc, rows, w, n, accumulate);
}

HOT_LOOP void weigh_two_rows(float* acc, const std::uint8_t* const* rows, const float* w, std::size_t n,
                             bool accumulate) {
  weigh_rows<2>(acc, rows, w, n, accumulate);
}

HOT_LOOP void weigh_one_row(float* acc, const std::uint8_t* const* rows, const float* w, std::size_t n,
                            bool accumulate) {
  weigh_rows<1>(acc, rows, w, n, accumulate);
}

// The four channels of one pixel, as one vector register.
using Pixel = float __attribute__((vector_size(16)));

Pixel load_pixel(const float* p) {
  Pixel v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One output row of the horizontal pass from one row of the vertical pass's output, as floats. Four
// pixels at a time, so four independent sums hide the latency of the additions.
HOT_LOOP void filter_row(float* __restrict out, const float* __restrict row, const AxisFilter& filter,
                         std::uint32_t width) {
  const std::uint32_t taps = filter.taps;
  std::uint32_t x = 0;
  for (; x + 4 <= width; x += 4) {
    const float* w = &filter.weights[std::size_t{x} * taps];
    const float* p0 = row + std::size_t{filter.first[x]} * 4;
    const float* p1 = row + std::size_t{filter.first[x + 1]} * 4;
    const float* p2 = row + std::size_t{filter.first[x + 2]} * 4;
    const float* p3 = row + std::size_t{filter.first[x + 3]} * 4;
    Pixel s0 = {}, s1 = {}, s2 = {}, s3 = {};
    for (std::uint32_t k = 0; k < taps; ++k) {
      s0 += w[k] * load_pixel(p0 + 4 * k);
      s1 += w[taps + k] * load_pixel(p1 + 4 * k);
      s2 += w[2 * taps + k] * load_pixel(p2 + 4 * k);
      s3 += w[3 * taps + k] * load_pixel(p3 + 4 * k);
    }
    std::memcpy(out + 4 * x, &s0, sizeof s0);
    std::memcpy(out + 4 * x + 4, &s1, sizeof s1);
    std::memcpy(out + 4 * x + 8, &s2, sizeof s2);
    std::memcpy(out + 4 * x + 12, &s3, sizeof s3);
  }
  for (; x < width; ++x) {
    const float* w = &filter.weights[std::size_t{x} * taps];
    const float* p = row + std::size_t{filter.first[x]} * 4;
    Pixel sum = {};
    for (std::uint32_t k = 0; k < taps; ++k)
      sum += w[k] * load_pixel(p + 4 * k);
    std::memcpy(out + 4 * x, &sum, sizeof sum);
  }
}

// The channels rounded to bytes. Weights are not negative and sum to 1, so only float rounding can
// leave 0..255; the clamp is there all the same.
HOT_LOOP void round_row(std::uint8_t* __restrict out, const float* __restrict sums, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(std::clamp(sums[i] + 0.5f, 0.0f, 255.0f));
}

}  // namespace

RgbaImage resample_triangle(const RgbaView& source, std::uint32_t width, std::uint32_t height) {
  RgbaImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  if (source.width == 0 || source.height == 0 || width == 0 || height == 0) return out;
  const AxisFilter vertical = axis_filter(source.height, height);
  const AxisFilter horizontal = axis_filter(source.width, width);
  const std::size_t row_floats = std::size_t{source.width} * 4;
  // The two passes run row by row: one output row of the vertical pass is made and at once filtered
  // along its length, so the intermediate row stays in the cache. The result is the same as with a
  // whole intermediate image.
  std::vector<float> column_pass(row_floats);
  std::vector<float> row_pass(std::size_t{width} * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    const float* w = &vertical.weights[std::size_t{y} * vertical.taps];
    const std::uint32_t first = vertical.first[y];
    const std::uint8_t* rows[4];
    for (std::uint32_t k = 0; k < vertical.taps;) {
      const std::uint32_t group = std::min<std::uint32_t>(vertical.taps - k, 4);
      for (std::uint32_t g = 0; g < group; ++g)
        rows[g] = source.row(first + k + g);
      if (group == 4)
        weigh_four_rows(column_pass.data(), rows, w + k, row_floats, /*accumulate=*/k > 0);
      else if (group >= 2)
        weigh_two_rows(column_pass.data(), rows, w + k, row_floats, /*accumulate=*/k > 0);
      else
        weigh_one_row(column_pass.data(), rows, w + k, row_floats, /*accumulate=*/k > 0);
      k += group == 3 ? 2 : group;
    }
    filter_row(row_pass.data(), column_pass.data(), horizontal, width);
    round_row(&out.pixels[std::size_t{y} * width * 4], row_pass.data(), row_pass.size());
  }
  return out;
}

}  // namespace tolvar::computer_use
