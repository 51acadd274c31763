/*
 * Checks the mapping between screenshot pixels and physical desktop pixels, and the texts built
 * for the model, against exact expected values. Three shared screenshots serve most cases: a
 * monitor at half size, the same monitor with a negative origin, and a region at full size, so
 * scale, origin and clipping can each be seen separately. Cases needing other geometry build their
 * own with shot(). Points and regions run through tables whose entries hold either a result or
 * none, while the message texts are compared whole, so a change of wording fails here too.
 */
#include "computer-use/coordinates.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace {

namespace cu = tolvar::computer_use;
using cu::PhysicalPoint;
using cu::ScreenshotInfo;
using tolvar::records::ScreenRect;
using tolvar::testing::HasError;
using tolvar::testing::IsOkAndHolds;

// NaN compares false with every number, so a range check made only of "too small" and "too large"
// tests would let it through; the cases using it demand a refusal.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a screenshot whose encoded size equals its image size. The defaults make it monitor 0
// "DP-1", which the expected descriptions below rely on.
ScreenshotInfo shot(ScreenRect monitor, ScreenRect captured, std::uint32_t width, std::uint32_t height,
                    std::uint64_t index = 0, std::string name = "DP-1") {
  ScreenshotInfo info;
  info.monitor_name = std::move(name);
  info.monitor_index = index;
  info.monitor_rect = monitor;
  info.captured_rect = captured;
  info.width = info.encoded_width = width;
  info.height = info.encoded_height = height;
  info.mime = "image/jpeg";
  return info;
}

// A whole 2560×1440 monitor at (0, 0) shown at half size.
const ScreenshotInfo kHalved = shot({0, 0, 2560, 1440}, {0, 0, 2560, 1440}, 1280, 720);
// The same monitor left of the primary.
const ScreenshotInfo kLeftOfPrimary =
    shot({-2560, 0, 2560, 1440}, {-2560, 0, 2560, 1440}, 1280, 720, 1, "HDMI-1");
// A 400×300 region at (1000, 500) of that monitor, shown at full size.
const ScreenshotInfo kRegion = shot({0, 0, 2560, 1440}, {1000, 500, 400, 300}, 400, 300);

// With the halved monitor, 640 / 0.5 gives 1280. The far edge 1280 gives 2560, one past the last
// column, and is clamped to 2559; -1 gives -2 and is clamped to 0.
TEST(ScreenshotToPhysical, ScalesRoundsAndClampsToTheMonitor) {
  struct Case {
    const char* what;
    const ScreenshotInfo& info;
    double x;
    double y;
    std::optional<PhysicalPoint> expected;
  };
  // Each case holds its screenshot by reference. The one built in place in the last row lives as
  // long as this array, because brace initialisation of an aggregate extends the temporary's
  // lifetime.
  const Case cases[] = {
      {"centre", kHalved, 640, 360, PhysicalPoint{1280, 720}},
      {"far edge, clamped", kHalved, 1280, 720, PhysicalPoint{2559, 1439}},
      {"one pixel before the margin", kHalved, -1, -1, PhysicalPoint{0, 0}},
      {"beyond the right edge", kHalved, 1280.5, 10, std::nullopt},
      {"beyond the bottom edge", kHalved, 10, 720.01, std::nullopt},
      {"beyond the left margin", kHalved, -1.01, 0, std::nullopt},
      {"beyond the top margin", kHalved, 0, -1.5, std::nullopt},
      {"not a number", kHalved, kNaN, 0, std::nullopt},
      {"infinite", kHalved, 0, kInf, std::nullopt},
      {"halves away from zero", kHalved, 0.25, 0.75, PhysicalPoint{1, 2}},
      {"negative monitor origin", kLeftOfPrimary, 0, 0, PhysicalPoint{-2560, 0}},
      {"negative origin, clamped", kLeftOfPrimary, 1280, 720, PhysicalPoint{-1, 1439}},
      // 10.5 rounds to 11 before the origin is added.
      {"region", kRegion, 10.5, 20, PhysicalPoint{1011, 520}},
      // Outside the region but on the monitor: clamped to the monitor, not to the region.
      {"region margin", kRegion, -1, 300, PhysicalPoint{999, 800}},
      {"monitor without area", shot({0, 0, 0, 1080}, {0, 0, 0, 1080}, 1, 1080), 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    // Puts the case's name into a failure message; EXPECT_EQ then lets the remaining cases run.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cu::screenshot_to_physical(c.info, c.x, c.y), c.expected);
  }
}

TEST(ScreenshotToPhysical, AnEmptyCapturedRectangleDividesByOne) {
  // Width 0 counts as 1: the image's 10 pixels per captured pixel.
  const ScreenshotInfo info = shot({0, 0, 100, 100}, {50, 50, 0, 0}, 10, 10);
  // The scale is 10 / max(0, 1) = 10, so x is 10 / 10 = 1 and y is 5 / 10 = 0.5, rounded to 1;
  // adding the origin 50 gives 51 for both.
  EXPECT_EQ(cu::screenshot_to_physical(info, 10, 5), (PhysicalPoint{51, 51}));
}

TEST(PointToPhysical, NamesWhyAPointCannotBeMapped) {
  EXPECT_THAT(cu::point_to_physical(std::nullopt, 1, 1),
              HasError("take a screenshot first so coordinates can be mapped"));
  EXPECT_THAT(cu::point_to_physical(kHalved, 640, 360), IsOkAndHolds(PhysicalPoint{1280, 720}));
  // 1300.4 lies beyond 1280 + 0, the furthest accepted x, and is shown rounded to 1300.
  EXPECT_THAT(cu::point_to_physical(kHalved, 1300.4, 5),
              HasError("coordinate (1300, 5) is outside the latest screenshot (1280\u00D7720)"));
  // -2.5 is shown as -3, halves going away from zero. The second number exceeds 32 bits and must
  // still be printed in full, without an exponent.
  EXPECT_THAT(cu::point_to_physical(kHalved, -2.5, 1e12),
              HasError("coordinate (-3, 1000000000000) is outside the latest screenshot (1280\u00D7720)"));
  // A value that is not finite has no rounded form, so the text must carry NaN itself.
  EXPECT_THAT(cu::point_to_physical(kHalved, kNaN, 0),
              HasError("coordinate (NaN, 0) is outside the latest screenshot (1280\u00D7720)"));
}

// Clipping works on edges: at half scale, x 1200 and width 200 span 2400 to 2800, and the monitor
// ends at 2560, which leaves 160. On the left, -50 to 50 in the region becomes 950 to 1050 and
// keeps only 1000 to 1050. A region starting at 400 begins exactly on the right edge 1400, so
// nothing remains.
TEST(MapRegion, MapsAndClipsToTheCapturedRectangle) {
  struct Case {
    const char* what;
    const ScreenshotInfo& info;
    double x, y, w, h;
    std::optional<ScreenRect> expected;
  };
  const Case cases[] = {
      {"inside", kHalved, 100, 100, 200, 100, ScreenRect{200, 200, 400, 200}},
      {"clipped at the far corner", kHalved, 1200, 700, 200, 100, ScreenRect{2400, 1400, 160, 40}},
      {"outside", kHalved, 1300, 0, 10, 10, std::nullopt},
      {"too narrow", kHalved, 0, 0, 0.9, 10, std::nullopt},
      {"width not a number", kHalved, 0, 0, kNaN, 10, std::nullopt},
      {"negative origin", kLeftOfPrimary, 10, 10, 20, 20, ScreenRect{-2540, 20, 40, 40}},
      // The origin is added before rounding: 0.5 + 1000 rounds to 1001.
      {"region of a region", kRegion, 0.5, 0, 1000, 1000, ScreenRect{1001, 500, 399, 300}},
      {"region clipped on the left", kRegion, -50, -50, 100, 100, ScreenRect{1000, 500, 50, 50}},
      {"only touching the region", kRegion, 400, 0, 10, 10, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cu::map_region(c.info, c.x, c.y, c.w, c.h), c.expected);
  }
}

TEST(DescribeScreenshot, NamesTheMonitorOrTheRegionAndTheScale) {
  EXPECT_EQ(cu::describe_screenshot(kHalved),
            "Screenshot is 1280\u00D7720 of monitor 0 \"DP-1\" (2560\u00D71440 at (0, 0)), scale 0.500. "
            "Give coordinates in this image's pixels.");
  EXPECT_EQ(
      cu::describe_screenshot(kLeftOfPrimary),
      "Screenshot is 1280\u00D7720 of monitor 1 \"HDMI-1\" (2560\u00D71440 at (-2560, 0)), scale 0.500. "
      "Give coordinates in this image's pixels.");
  // The captured rectangle is smaller than the monitor's, so the text takes the region form, with
  // the origin in desktop pixels.
  EXPECT_EQ(
      cu::describe_screenshot(kRegion),
      "Screenshot is 400\u00D7300 of region 400\u00D7300 at (1000, 500) of monitor 0 \"DP-1\", scale 1.000. "
      "Give coordinates in this image's pixels.");
  // 1280 / 1920 is 0.6666…, which three decimals show as 0.667.
  EXPECT_EQ(cu::describe_screenshot(shot({0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1280, 720)),
            "Screenshot is 1280\u00D7720 of monitor 0 \"DP-1\" (1920\u00D71080 at (0, 0)), scale 0.667. "
            "Give coordinates in this image's pixels.");
}

TEST(MonitorSuffix, NamesTheLatestScreenshotsMonitor) {
  EXPECT_EQ(cu::monitor_suffix(kLeftOfPrimary), " on monitor 1 \"HDMI-1\"");
  EXPECT_EQ(cu::monitor_suffix(std::nullopt), "");
}

}  // namespace
