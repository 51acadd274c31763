/*
 * Checks, against a scripted fake desktop, how a screen capture becomes an encoded screenshot. Two
 * table tests pin the pure helpers for the shrunken image size and the JPEG quality. The remaining
 * tests run capture_and_encode from the monitor list through the capture, clipping and scaling to
 * base64 data, and compare geometry, error texts and, in some, the calls the desktop received.
 * Most tables name their rows through SCOPED_TRACE, so a failure inside a loop shows which row it
 * came from.
 */
#include "computer-use/capture.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/desktop_fake.h"
#include "testing/matchers.h"

namespace {

namespace cu = tolvar::computer_use;
using ::testing::ElementsAre;
using tolvar::records::ComputerConfig;
using tolvar::records::ScreenRect;
using tolvar::testing::HasError;
using tolvar::testing::monitor;
using tolvar::testing::RecordingDesktop;

// Starts from the default configuration and overrides just the three fields that shape the image.
// Without further arguments a test therefore gets JPEG at quality 80.
ComputerConfig settings(std::uint32_t max_long_edge, bool png = false, std::uint8_t quality = 80) {
  ComputerConfig config = tolvar::records::default_computer_config();
  config.max_long_edge = max_long_edge;
  config.png = png;
  config.jpeg_quality = quality;
  return config;
}

// The shorter side is scaled by limit / longer side and rounded: 1920x1080 at 1280 gives 1080 *
// 1280 / 1920 = 720. Neither side may come out as 0, so even 0x0 becomes 1x1.
TEST(TargetSize, ShrinksTheLongerSideToTheLimitAndNeverGrows) {
  struct Case {
    std::uint32_t w, h, limit;
    std::pair<std::uint32_t, std::uint32_t> expected;
  };
  // Portrait and landscape rows show that the limit applies to whichever side is longer. The last
  // row uses the largest 32-bit sides, which must come back unchanged although their product does
  // not fit in 32 bits.
  const Case cases[] = {
      {2560, 1440, 1280, {1280, 720}},
      {2560, 1440, 0, {2560, 1440}},  // 0: no limit
      {1920, 1080, 1280, {1280, 720}},
      {1080, 1920, 1280, {720, 1280}},
      {1000, 3, 100, {100, 1}},  // 0.3 rounds to 0 and is raised to 1
      {1280, 720, 1280, {1280, 720}},
      {400, 300, 1280, {400, 300}},
      {0, 0, 1280, {1, 1}},
      {1001, 1, 2, {2, 1}},
      {3, 2, 2, {2, 1}},  // 1.33 rounds down
      {5, 3, 2, {2, 1}},  // 1.2 rounds down
      {5, 5, 2, {2, 2}},
      {4294967295u, 4294967295u, 4294967295u, {4294967295u, 4294967295u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " to " << c.limit);
    EXPECT_EQ(cu::target_size(c.w, c.h, c.limit), c.expected);
  }
}

// The bounds 30 and 95 map to themselves, and 0 and 255, the ends of the 8-bit range, are pulled
// to the nearer bound.
TEST(JpegQuality, IsClampedTo30Through95) {
  EXPECT_EQ(cu::jpeg_quality_for(0), 30);
  EXPECT_EQ(cu::jpeg_quality_for(10), 30);
  EXPECT_EQ(cu::jpeg_quality_for(30), 30);
  EXPECT_EQ(cu::jpeg_quality_for(80), 80);
  EXPECT_EQ(cu::jpeg_quality_for(95), 95);
  EXPECT_EQ(cu::jpeg_quality_for(100), 95);
  EXPECT_EQ(cu::jpeg_quality_for(255), 95);
}

TEST(CaptureAndEncode, GivesTheGeometryOfWholeMonitorsAndRegions) {
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  // What the desktop is made to report: `listed` is the rectangle in the monitor list and
  // `capture` the size of the picture it delivers. The two differ when the desktop is scaled.
  struct Given {
    ScreenRect listed;
    Size capture;
    std::optional<ScreenRect> region;
    std::uint32_t max_long_edge;
  };
  // Rectangles are in captured pixels, so a listed origin is multiplied by the scale too. `image`
  // is the size after the long-edge limit.
  struct Expected {
    ScreenRect monitor_rect;
    ScreenRect captured_rect;
    Size image;
    double scale;
  };
  struct Case {
    const char* what;
    Given given;
    Expected expected;
  };
  // The scale is captured width over listed width: 160 / 128 = 1.25 moves the origin (-128, -5) to
  // (-160, -6), with -6.25 rounded. Regions use desktop coordinates, not offsets within the
  // monitor, and are clipped to it: x from -10 to 20 and y from 100 to 130 on a 192x108 monitor
  // leave (0, 100, 20, 8). A monitor listed without area gets scale 1.0 instead of a division by
  // zero.
  const Case cases[] = {
      {"whole monitor halved",
       {{0, 0, 2560, 1440}, {2560, 1440}, {}, 1280},
       {{0, 0, 2560, 1440}, {0, 0, 2560, 1440}, {1280, 720}, 1.0}},
      // The other cases keep their pictures small: the rules do not depend on the size.
      {"no limit",
       {{0, 0, 256, 144}, {256, 144}, {}, 0},
       {{0, 0, 256, 144}, {0, 0, 256, 144}, {256, 144}, 1.0}},
      {"region that is the monitor",
       {{0, 0, 256, 144}, {256, 144}, ScreenRect{0, 0, 256, 144}, 128},
       {{0, 0, 256, 144}, {0, 0, 256, 144}, {128, 72}, 1.0}},
      {"region inside",
       {{192, 0, 192, 108}, {192, 108}, ScreenRect{200, 10, 40, 30}, 128},
       {{192, 0, 192, 108}, {200, 10, 40, 30}, {40, 30}, 1.0}},
      {"region partly outside",
       {{0, 0, 192, 108}, {192, 108}, ScreenRect{-10, 100, 30, 30}, 128},
       {{0, 0, 192, 108}, {0, 100, 20, 8}, {20, 8}, 1.0}},
      {"region overlapping by one pixel",
       {{0, 0, 192, 108}, {192, 108}, ScreenRect{191, 0, 50, 50}, 128},
       {{0, 0, 192, 108}, {191, 0, 1, 50}, {1, 50}, 1.0}},
      {"thin region",
       {{0, 0, 1920, 8}, {1920, 8}, ScreenRect{0, 0, 1000, 3}, 100},
       {{0, 0, 1920, 8}, {0, 0, 1000, 3}, {100, 1}, 1.0}},
      {"capture twice the listed size",
       {{192, 0, 192, 108}, {384, 216}, {}, 128},
       {{384, 0, 384, 216}, {384, 0, 384, 216}, {128, 72}, 2.0}},
      {"scaled capture at a negative origin",
       {{-128, -5, 128, 102}, {160, 128}, {}, 0},
       {{-160, -6, 160, 128}, {-160, -6, 160, 128}, {160, 128}, 1.25}},
      {"listed without area", {{0, 0, 0, 0}, {0, 0}, {}, 1280}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 1}, 1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingDesktop desktop;
    desktop.set_monitors(std::vector{monitor(0, "DP-1", c.given.listed, true)});
    desktop.set_capture(0, tolvar::testing::test_pattern(c.given.capture.first, c.given.capture.second));
    const auto shot = cu::capture_and_encode(desktop, settings(c.given.max_long_edge), 0, c.given.region);
    // Must be an ASSERT: the lines below dereference the result, which holds no screenshot on
    // failure. It also ends the test, so later rows do not run.
    ASSERT_TRUE(shot.has_value()) << shot.error();
    EXPECT_EQ(shot->monitor_name, "DP-1");
    EXPECT_EQ(shot->monitor_index, 0u);
    EXPECT_EQ(shot->monitor_rect, c.expected.monitor_rect);
    EXPECT_EQ(shot->captured_rect, c.expected.captured_rect);
    EXPECT_EQ(Size(shot->width, shot->height), c.expected.image);
    EXPECT_EQ(Size(shot->encoded_width, shot->encoded_height), c.expected.image);
    // Exact comparison of doubles works here because 1.0, 1.25 and 2.0 have exact binary forms.
    EXPECT_EQ(shot->capture_scale, c.expected.scale);
    EXPECT_EQ(shot->mime, "image/jpeg");
    EXPECT_EQ(shot->data_b64.substr(0, 4), "/9j/");  // FF D8 FF: a JPEG
  }
}

// The region repeats the listed rectangle, origin (100, 50) included, so clipping must change
// nothing. Comparing the whole results covers the metadata as well as the image data.
TEST(CaptureAndEncode, AWholeMonitorRegionGivesTheSameImageAsNone) {
  RecordingDesktop desktop;
  desktop.set_monitors(std::vector{monitor(0, "DP-1", {100, 50, 640, 480}, true)});
  const auto whole = cu::capture_and_encode(desktop, settings(320, true), 0, std::nullopt);
  const auto region = cu::capture_and_encode(desktop, settings(320, true), 0, ScreenRect{100, 50, 640, 480});
  ASSERT_TRUE(whole.has_value() && region.has_value());
  EXPECT_EQ(*whole, *region);
  EXPECT_EQ(whole->mime, "image/png");
  EXPECT_EQ(whole->data_b64.substr(0, 8), "iVBORw0K");  // 89 50 4E 47 0D 0A: a PNG
}

// The second monitor lies left of the origin, so its negative x has to survive into the result.
TEST(CaptureAndEncode, CapturesTheMonitorOfTheIndex) {
  RecordingDesktop desktop;
  desktop.set_monitors(
      std::vector{monitor(0, "DP-1", {0, 0, 64, 48}, true), monitor(1, "HDMI-1", {-32, 0, 32, 24})});
  const auto shot = cu::capture_and_encode(desktop, settings(1280), 1, std::nullopt);
  ASSERT_TRUE(shot.has_value()) << shot.error();
  EXPECT_EQ(shot->monitor_name, "HDMI-1");
  EXPECT_EQ(shot->monitor_index, 1u);
  EXPECT_EQ(shot->monitor_rect, (ScreenRect{-32, 0, 32, 24}));
  // The list is read once, and the capture gets the name from that list along with the index.
  EXPECT_THAT(desktop.calls(), ElementsAre("list_monitors", "capture_monitor 1 \"HDMI-1\""));
}

// Each row also pins how far the call got before it failed. The region rows expect a capture,
// since a region is judged only after the picture has arrived.
TEST(CaptureAndEncode, FailsWithTheTextForTheModel) {
  struct Case {
    const char* what;
    std::function<void(RecordingDesktop&)> script;
    std::uint64_t index;
    std::optional<ScreenRect> region;
    ComputerConfig config;
    std::string error;
    std::vector<std::string> calls;
  };
  // The two call histories the rows choose from: stopped after listing, or stopped during or after
  // the capture.
  const std::vector<std::string> listed_only{"list_monitors"};
  const std::vector<std::string> captured{"list_monitors", "capture_monitor 0 \"fake-0\""};
  // Right and bottom edges are exclusive: a 192-pixel-wide monitor ends at x = 191, so a region
  // starting at 192 shares no pixel with it. In the far-away row 2147483000 + 4294967295 exceeds
  // 32 bits, and a wrapped sum could look like an overlap.
  const Case cases[] = {
      {"no monitor list",
       [](RecordingDesktop& d) { d.fail("list_monitors", "cannot list monitors: no RandR"); },
       0,
       {},
       settings(1280),
       "cannot list monitors: no RandR",
       listed_only},
      {"no monitors",
       [](RecordingDesktop& d) { d.set_monitors(std::vector<tolvar::records::MonitorInfo>{}); },
       0,
       {},
       settings(1280),
       "no monitors found",
       listed_only},
      {"index too large",
       [](RecordingDesktop& d) {
         // Two monitors make 2 the first invalid index and let the text show a real range, 0..=1.
         d.set_monitors(std::vector{monitor(0, "a", {0, 0, 10, 10}, true), monitor(1, "b", {10, 0, 10, 10})});
       },
       2,
       {},
       settings(1280),
       "monitor 2 does not exist; monitors are 0..=1",
       listed_only},
      {"capture fails",
       [](RecordingDesktop& d) { d.set_capture(0, std::unexpected("screen capture failed: shm")); },
       0,
       {},
       settings(1280),
       "screen capture failed: shm",
       captured},
      {"monitor gone",
       [](RecordingDesktop& d) { d.fail("capture_monitor", "monitor 0 \"fake-0\" is no longer connected"); },
       0,
       {},
       settings(1280),
       "monitor 0 \"fake-0\" is no longer connected",
       captured},
      {"region touching the right edge", [](RecordingDesktop&) {}, 0, ScreenRect{192, 0, 100, 100},
       settings(1280), "the region is outside the monitor", captured},
      {"region above", [](RecordingDesktop&) {}, 0, ScreenRect{0, -100, 100, 100}, settings(1280),
       "the region is outside the monitor", captured},
      {"region far away", [](RecordingDesktop&) {}, 0, ScreenRect{2147483000, 0, 4294967295u, 100},
       settings(1280), "the region is outside the monitor", captured},
      {"pixels missing",
       [](RecordingDesktop& d) {
         // 192x108 is 20736 pixels, far more than 16 bytes can describe, so the size check must
         // refuse the picture before anything reads it.
         d.set_capture(0, cu::CapturedImage{192, 108, std::vector<std::uint8_t>(16)});
       },
       0,
       {},
       settings(1280),
       "screen capture failed: a 192\u00D7108 image came with 16 bytes",
       captured},
      {"too wide for JPEG",
       [](RecordingDesktop& d) {
         // One pixel over the encoder's limit of 65500. The row passes settings(0) because any
         // smaller long-edge limit would shrink the picture until it fits.
         d.set_monitors(std::vector{monitor(0, "fake-0", {0, 0, 65501, 1}, true)});
       },
       0,
       {},
       settings(0),
       "Maximum supported image dimension is 65500 pixels",
       captured},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingDesktop desktop;
    // The default desktop is set first, so that a row's script can replace the monitors or leave
    // them alone. The name matches the one in `captured`.
    desktop.set_monitors(std::vector{monitor(0, "fake-0", {0, 0, 192, 108}, true)});
    c.script(desktop);
    EXPECT_THAT(cu::capture_and_encode(desktop, c.config, c.index, c.region), HasError(c.error));
    EXPECT_EQ(desktop.calls(), c.calls);
  }
}

TEST(CaptureAndEncode, PngIgnoresTheJpegQuality) {
  RecordingDesktop desktop;
  desktop.set_monitors(std::vector{monitor(0, "DP-1", {0, 0, 300, 200}, true)});
  // 10 and 100 stay different after clamping (30 and 95), so equal data shows that the quality
  // does not reach the PNG output.
  const auto low = cu::capture_and_encode(desktop, settings(1280, true, 10), 0, std::nullopt);
  const auto high = cu::capture_and_encode(desktop, settings(1280, true, 100), 0, std::nullopt);
  ASSERT_TRUE(low.has_value() && high.has_value());
  EXPECT_EQ(low->data_b64, high->data_b64);
  // For JPEG the clamp makes 10 and 30 the same, and 95 and 100.
  const auto q10 = cu::capture_and_encode(desktop, settings(1280, false, 10), 0, std::nullopt);
  const auto q30 = cu::capture_and_encode(desktop, settings(1280, false, 30), 0, std::nullopt);
  const auto q95 = cu::capture_and_encode(desktop, settings(1280, false, 95), 0, std::nullopt);
  const auto q100 = cu::capture_and_encode(desktop, settings(1280, false, 100), 0, std::nullopt);
  ASSERT_TRUE(q10 && q30 && q95 && q100);
  EXPECT_EQ(q10->data_b64, q30->data_b64);
  EXPECT_EQ(q95->data_b64, q100->data_b64);
  // Guards against the equalities above holding merely because the quality is ignored for JPEG
  // too.
  EXPECT_LT(q30->data_b64.size(), q95->data_b64.size());
}

}  // namespace
