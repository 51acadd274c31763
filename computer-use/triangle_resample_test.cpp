#include "computer-use/triangle_resample.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace cu = tolvar::computer_use;
using cu::RgbaImage;

RgbaImage random_image(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  std::mt19937 rng(seed);
  RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (auto& byte : image.pixels)
    byte = static_cast<std::uint8_t>(rng());
  return image;
}

// The filter evaluated directly: every output channel as the weighted sum over all source pixels,
// in double precision, with the weight of a source pixel the product of its two axes' triangle weights.
double axis_weight(std::uint32_t sources, std::uint32_t outputs, std::uint32_t i, std::uint32_t j) {
  const double ratio = static_cast<double>(sources) / outputs;
  const double d = std::fabs((j + 0.5 - (i + 0.5) * ratio) / std::max(1.0, ratio));
  return d < 1 ? 1 - d : 0;
}

std::vector<double> reference(const RgbaImage& source, std::uint32_t width, std::uint32_t height) {
  std::vector<double> out(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      double sums[4] = {};
      double total = 0;
      for (std::uint32_t sy = 0; sy < source.height; ++sy) {
        const double wy = axis_weight(source.height, height, y, sy);
        if (wy == 0) continue;
        for (std::uint32_t sx = 0; sx < source.width; ++sx) {
          const double w = wy * axis_weight(source.width, width, x, sx);
          total += w;
          for (int c = 0; c < 4; ++c)
            sums[c] += w * source.pixels[(std::size_t{sy} * source.width + sx) * 4 + c];
        }
      }
      for (int c = 0; c < 4; ++c)
        out[(std::size_t{y} * width + x) * 4 + c] = sums[c] / total;
    }
  }
  return out;
}

TEST(ResampleTriangle, StaysWithinOneOfTheExactFilter) {
  struct Case {
    std::uint32_t sw, sh, w, h;
  };
  const Case cases[] = {
      {64, 48, 32, 24},    // halved
      {90, 60, 60, 40},    // 1.5
      {97, 61, 13, 7},     // large, uneven reductions
      {100, 3, 10, 1},     // a thin strip to one row
      {37, 23, 37, 11},    // one axis unchanged
      {5, 5, 1, 1},        // everything into one pixel
      {7, 9, 12, 9},       // growing one axis
      {1, 1, 3, 2},        // from one pixel
      {128, 72, 127, 71},  // barely smaller
  };
  std::uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " to " << c.w << "x" << c.h);
    const RgbaImage source = random_image(c.sw, c.sh, seed++);
    const RgbaImage got = cu::resample_triangle(source.view(), c.w, c.h);
    ASSERT_EQ(got.width, c.w);
    ASSERT_EQ(got.height, c.h);
    ASSERT_EQ(got.pixels.size(), std::size_t{c.w} * c.h * 4);
    const std::vector<double> exact = reference(source, c.w, c.h);
    double worst = 0;
    for (std::size_t i = 0; i < exact.size(); ++i)
      worst = std::max(worst, std::fabs(got.pixels[i] - exact[i]));
    EXPECT_LE(worst, 1.0);
  }
}

TEST(ResampleTriangle, WeighsNeighboursByDistanceAndRenormalisesAtTheEdges) {
  // Eight samples into four: the weights of an inner output are 1/8, 3/8, 3/8, 1/8 of four samples;
  // the first output has no left neighbour, so its three samples share the weight (0.75, 0.75, 0.25).
  const std::uint8_t red[8] = {0, 0, 80, 160, 0, 0, 0, 0};
  RgbaImage source{8, 1, {}};
  for (std::uint8_t r : red)
    source.pixels.insert(source.pixels.end(), {r, static_cast<std::uint8_t>(255 - r), 7, 255});
  const RgbaImage got = cu::resample_triangle(source.view(), 4, 1);
  // 80 × 0.25 / 1.75 = 11.4; (80 × 0.75 + 160 × 0.75) / 2 = 90; 160 × 0.25 / 2 = 20.
  EXPECT_THAT(got.pixels,
              ::testing::ElementsAre(11, 244, 7, 255, 90, 165, 7, 255, 20, 235, 7, 255, 0, 255, 7, 255));
}

TEST(ResampleTriangle, KeepsTheSizeUnchangedAndReadsThroughAStride) {
  const RgbaImage whole = random_image(20, 10, 7);
  // The 6×4 block at column 3, row 2 of the whole image, read in place.
  const cu::RgbaView block{whole.view().row(2) + 3 * 4, 6, 4, whole.view().stride};
  const RgbaImage copy = cu::resample_triangle(block, 6, 4);
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 6 * 4; ++x)
      ASSERT_EQ(copy.pixels[y * 6 * 4 + x], block.row(y)[x]) << "row " << y << " byte " << x;
  }
}

TEST(ResampleTriangle, AnEmptySourceGivesTransparentBlack) {
  const RgbaImage empty{0, 0, {}};
  const RgbaImage got = cu::resample_triangle(empty.view(), 2, 1);
  EXPECT_EQ(got.pixels, std::vector<std::uint8_t>(8, 0));
}

}  // namespace
