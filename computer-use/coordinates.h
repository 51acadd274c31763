#pragma once
// The mapping between the pixels of the latest screenshot, in which a model gives every coordinate, and
// the physical desktop pixels that the backend uses; and how a screenshot is described to the model.
//
// A screenshot's scale is sx = width / max(captured_rect.w, 1) and sy = height / max(captured_rect.h, 1)
// image pixels per physical pixel (0.5 when the image was halved). Pure functions.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "computer-use/screenshot_info.h"
#include "records/computer_info.h"

namespace tolvar::computer_use {

/// A point in physical pixels of the virtual desktop.
struct PhysicalPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;

  bool operator==(const PhysicalPoint&) const = default;
};

/// The physical point of the screenshot point (x, y), or none when the point lies outside the image by
/// more than one pixel (-1 <= x <= width and -1 <= y <= height is accepted) or is not finite. Each
/// coordinate is divided by the scale and rounded before the captured origin is added; the result is
/// clamped into the monitor's rectangle (not the captured one: a point just outside a zoomed region
/// stays on the monitor). None for a monitor rectangle without area.
[[nodiscard]] std::optional<PhysicalPoint> screenshot_to_physical(const ScreenshotInfo& info, double x,
                                                                  double y);

/// As screenshot_to_physical, with the texts for the model: without a screenshot "take a screenshot
/// first so coordinates can be mapped"; outside it "coordinate ({}, {}) is outside the latest screenshot
/// ({}×{})" with the point rounded and the image's size.
[[nodiscard]] std::expected<PhysicalPoint, std::string> point_to_physical(
    const std::optional<ScreenshotInfo>& info, double x, double y);

/// The physical rectangle of the screenshot region (x, y, w, h), clipped to the captured rectangle, so a
/// region of a region screenshot lies inside the earlier region. The origin is added before rounding.
/// None when w or h is below 1 (or not a number) or when nothing of the region is left after clipping.
[[nodiscard]] std::optional<records::ScreenRect> map_region(const ScreenshotInfo& info, double x, double y,
                                                            double w, double h);

/// "Screenshot is {w}×{h} of {target}, scale {sx:.3}. Give coordinates in this image's pixels." where the
/// target is `monitor {} "{}" ({}×{} at ({}, {}))` for a whole monitor and
/// `region {}×{} at ({}, {}) of monitor {} "{}"` for a region.
[[nodiscard]] std::string describe_screenshot(const ScreenshotInfo& info);

/// ` on monitor {} "{}"` for the screenshot's monitor; "" without a screenshot.
[[nodiscard]] std::string monitor_suffix(const std::optional<ScreenshotInfo>& info);

}  // namespace tolvar::computer_use
