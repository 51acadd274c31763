/*
 * Maps points and rectangles from the pixels of a screenshot to physical desktop coordinates, and
 * words the texts that describe a screenshot. A scale is image pixels per physical pixel, taken
 * separately for each axis, so mapping divides by it and then adds the origin of the captured
 * rectangle. Points are finally clamped to the whole monitor, regions to the captured rectangle.
 * No state is kept here: the result depends only on the screenshot passed in.
 */
#include "computer-use/coordinates.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "computer-use/rounding.h"

namespace tolvar::computer_use {
namespace {

// A 1280 pixel wide image of a 2560 pixel wide capture gives 0.5. The lower limit of 1 avoids a
// division by zero for an empty rectangle.
double scale_x(const ScreenshotInfo& info) {
  return static_cast<double>(info.width) / std::max<std::uint32_t>(info.captured_rect.w, 1);
}

double scale_y(const ScreenshotInfo& info) {
  return static_cast<double>(info.height) / std::max<std::uint32_t>(info.captured_rect.h, 1);
}

// `value` clamped into [origin, origin + size - 1]; size is at least 1. 64-bit arithmetic, so a
// rectangle at the end of the 32-bit range cannot wrap around.
std::int32_t clamp_into(std::int64_t value, std::int32_t origin, std::uint32_t size) {
  const std::int64_t last = std::int64_t{origin} + size - 1;
  return saturate_i32(std::clamp<std::int64_t>(value, origin, last));
}

}  // namespace

std::optional<PhysicalPoint> screenshot_to_physical(const ScreenshotInfo& info, double x, double y) {
  // NaN has to be caught here, because each comparison on the next line is false for it.
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  // Allows a small overshoot at the edges, such as x = 1280 in an image 1280 wide, and leaves it
  // to the clamping below to bring the point back onto the monitor.
  if (x < -1 || y < -1 || x > info.width || y > info.height) return std::nullopt;
  // An empty monitor has no pixel to clamp to, and `clamp_into` needs a size of at least 1.
  if (info.monitor_rect.w == 0 || info.monitor_rect.h == 0) return std::nullopt;
  // With a scale of 0.5 and a capture starting at 1920, x = 640 becomes 1280 + 1920 = 3200.
  const std::int64_t px = std::int64_t{round_to_i32(x / scale_x(info))} + info.captured_rect.x;
  const std::int64_t py = std::int64_t{round_to_i32(y / scale_y(info))} + info.captured_rect.y;
  return PhysicalPoint{clamp_into(px, info.monitor_rect.x, info.monitor_rect.w),
                       clamp_into(py, info.monitor_rect.y, info.monitor_rect.h)};
}

std::expected<PhysicalPoint, std::string> point_to_physical(const std::optional<ScreenshotInfo>& info,
                                                            double x, double y) {
  if (!info) return std::unexpected("take a screenshot first so coordinates can be mapped");
  if (const std::optional<PhysicalPoint> point = screenshot_to_physical(*info, x, y)) return *point;
  return std::unexpected(fmt::format("coordinate ({}, {}) is outside the latest screenshot ({}\u00D7{})",
                                     rounded_text(x), rounded_text(y), info->width, info->height));
}

std::optional<records::ScreenRect> map_region(const ScreenshotInfo& info, double x, double y, double w,
                                              double h) {
  // Written as negations so that NaN is refused as well.
  if (!(w >= 1) || !(h >= 1)) return std::nullopt;
  const double sx = scale_x(info);
  const double sy = scale_y(info);
  const records::ScreenRect& cap = info.captured_rect;
  const std::int64_t left = round_to_i32(x / sx + cap.x);
  const std::int64_t top = round_to_i32(y / sy + cap.y);
  const std::int64_t x0 = std::max<std::int64_t>(left, cap.x);
  const std::int64_t y0 = std::max<std::int64_t>(top, cap.y);
  // The far edge is measured from the unclamped start, so an overhang is cut off and not shifted
  // inwards. At scale 1 with the capture at 0, x = -10 and w = 50 give the range 0 to 40.
  const std::int64_t x1 = std::min<std::int64_t>(left + round_to_u32(w / sx), std::int64_t{cap.x} + cap.w);
  const std::int64_t y1 = std::min<std::int64_t>(top + round_to_u32(h / sy), std::int64_t{cap.y} + cap.h);
  if (x1 - x0 <= 0 || y1 - y0 <= 0) return std::nullopt;
  // Inside the captured rectangle, so every value fits its type.
  return records::ScreenRect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                             static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)};
}

std::string describe_screenshot(const ScreenshotInfo& info) {
  const records::ScreenRect& mon = info.monitor_rect;
  const records::ScreenRect& cap = info.captured_rect;
  const std::string target =
      cap == mon ? fmt::format("monitor {} \"{}\" ({}\u00D7{} at ({}, {}))", info.monitor_index,
                               info.monitor_name, mon.w, mon.h, mon.x, mon.y)
                 : fmt::format("region {}\u00D7{} at ({}, {}) of monitor {} \"{}\"", cap.w, cap.h, cap.x,
                               cap.y, info.monitor_index, info.monitor_name);
  // Reports the horizontal scale alone, to three decimals.
  return fmt::format("Screenshot is {}\u00D7{} of {}, scale {:.3f}. Give coordinates in this image's pixels.",
                     info.width, info.height, target, scale_x(info));
}

// The leading space lets a caller append the result directly to a sentence, and without a
// screenshot nothing is added.
std::string monitor_suffix(const std::optional<ScreenshotInfo>& info) {
  if (!info) return "";
  return fmt::format(" on monitor {} \"{}\"", info->monitor_index, info->monitor_name);
}

}  // namespace tolvar::computer_use
