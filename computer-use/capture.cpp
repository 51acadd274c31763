/*
 * Turns one raw monitor capture into an encoded picture plus the numbers that tie its pixels to
 * desktop positions. capture_and_encode runs the helpers in a fixed order: the byte count is
 * checked before crop makes a view into the pixels, and the geometry is settled before the region
 * is intersected with it. The cut and its target size then decide whether a resample is needed
 * ahead of the encoder. Failures travel back as text in std::expected.
 */
#include "computer-use/capture.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/text/base64.h"
#include "base/try.h"
#include "computer-use/image_encoding.h"
#include "computer-use/rounding.h"
#include "computer-use/triangle_resample.h"

namespace tolvar::computer_use {
namespace {

using records::ScreenRect;

struct Geometry {
  ScreenRect monitor_rect;
  // Capture pixels per listed unit, taken from the widths; 1.0 when the sizes agree.
  double capture_scale = 1.0;
};

// The monitor's rectangle in capture pixels. A capture whose size differs from the listed rectangle
// (a scaled display) scales the position by the width ratio and takes the capture's own size.
Geometry capture_geometry(const ScreenRect& listed, const CapturedImage& image) {
  if (image.width == listed.w && image.height == listed.h) return {listed, 1.0};
  // A monitor listed at x 1920 as 1920 × 1080 but captured at 3840 × 2160 gives scale 2 and moves
  // to x 3840. The lower bound of 1 avoids dividing by a listed width of 0.
  const double scale = static_cast<double>(image.width) / std::max<std::uint32_t>(listed.w, 1);
  return {
      ScreenRect{round_to_i32(listed.x * scale), round_to_i32(listed.y * scale), image.width, image.height},
      scale};
}

// The part of the monitor that the region covers; none when they do not overlap (touching is not
// overlapping). 64-bit sums, so no region can wrap around the 32-bit range.
std::optional<ScreenRect> intersect(const ScreenRect& region, const ScreenRect& monitor) {
  const std::int64_t left = std::max(region.x, monitor.x);
  const std::int64_t top = std::max(region.y, monitor.y);
  // Widening x first also keeps negative positions right: a monitor at x -1920, 1920 wide, and a
  // region at x -100, 300 wide, give left -100 and right min(200, 0) = 0, so 100 columns.
  const std::int64_t right = std::min(std::int64_t{region.x} + region.w, std::int64_t{monitor.x} + monitor.w);
  const std::int64_t bottom =
      std::min(std::int64_t{region.y} + region.h, std::int64_t{monitor.y} + monitor.h);
  // Must come before the casts below, where a negative difference would turn into a huge unsigned
  // size.
  if (right - left <= 0 || bottom - top <= 0) return std::nullopt;
  return ScreenRect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                    static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

// The captured rectangle's pixels inside the capture, without copying them.
RgbaView crop(const CapturedImage& image, const ScreenRect& monitor, const ScreenRect& captured) {
  const RgbaView whole = image.view();
  if (captured == monitor) return whole;
  // Expects a captured rectangle that starts inside the monitor, as intersect returns it; a
  // negative difference would wrap in the cast.
  const std::uint32_t column =
      static_cast<std::uint32_t>(std::min<std::int64_t>(std::int64_t{captured.x} - monitor.x, image.width));
  const std::uint32_t row =
      static_cast<std::uint32_t>(std::min<std::int64_t>(std::int64_t{captured.y} - monitor.y, image.height));
  // The stride stays that of the whole capture, so stepping down a row skips the columns outside
  // the cut. The view borrows the image's pixels, so the image must outlive it.
  return RgbaView{whole.row(row) + std::size_t{column} * 4, std::min(captured.w, image.width - column),
                  std::min(captured.h, image.height - row), whole.stride};
}

std::expected<std::vector<std::uint8_t>, std::string> encode(const RgbaView& picture,
                                                             const records::ComputerConfig& settings) {
  if (settings.png) return encode_png(picture);
  return encode_jpeg(picture, jpeg_quality_for(settings.jpeg_quality));
}

}  // namespace

int jpeg_quality_for(std::uint8_t setting) {
  return std::clamp<int>(setting, 30, 95);
}

std::pair<std::uint32_t, std::uint32_t> target_size(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t max_long_edge) {
  const std::uint32_t w = std::max<std::uint32_t>(width, 1);
  const std::uint32_t h = std::max<std::uint32_t>(height, 1);
  const std::uint32_t longer = std::max(w, h);
  if (max_long_edge == 0 || longer <= max_long_edge) return {w, h};
  // The final lower bound matters for thin areas: 3000 × 1 with a limit of 1000 gives a factor of
  // 1/3, and the height 0.33 would round to 0.
  const double f = static_cast<double>(max_long_edge) / longer;
  return {std::max<std::uint32_t>(round_to_u32(w * f), 1), std::max<std::uint32_t>(round_to_u32(h * f), 1)};
}

std::expected<ScreenshotInfo, std::string> capture_and_encode(DesktopBackend& backend,
                                                              const records::ComputerConfig& settings,
                                                              std::uint64_t monitor_index,
                                                              const std::optional<ScreenRect>& region) {
  const std::vector<records::MonitorInfo> monitors = TRY(backend.list_monitors());
  // Also keeps size() - 1 in the next message from wrapping around.
  if (monitors.empty()) return std::unexpected("no monitors found");
  if (monitor_index >= monitors.size())
    return std::unexpected(
        fmt::format("monitor {} does not exist; monitors are 0..={}", monitor_index, monitors.size() - 1));
  const records::MonitorInfo& monitor = monitors[monitor_index];

  const CapturedImage image = TRY(backend.capture_monitor(monitor));
  // A backend that got its sizes wrong must not make us read past its pixels.
  if (image.pixels.size() != std::size_t{image.width} * image.height * 4)
    return std::unexpected(fmt::format("screen capture failed: a {}\u00D7{} image came with {} bytes",
                                       image.width, image.height, image.pixels.size()));

  const Geometry geometry = capture_geometry(monitor.rect, image);
  ScreenRect captured = geometry.monitor_rect;
  if (region) {
    const std::optional<ScreenRect> inside = intersect(*region, geometry.monitor_rect);
    if (!inside) return std::unexpected("the region is outside the monitor");
    captured = *inside;
  }

  RgbaView picture = crop(image, geometry.monitor_rect, captured);
  const auto [width, height] = target_size(captured.w, captured.h, settings.max_long_edge);
  // Declared outside the branch because picture may point into its pixels until the encoding is
  // done.
  RgbaImage resized;
  if (picture.width != width || picture.height != height) {
    resized = resample_triangle(picture, width, height);
    picture = resized.view();
  }

  const std::vector<std::uint8_t> encoded = TRY(encode(picture, settings));

  // captured_rect keeps the size before shrinking, so its width over `width` undoes the resample:
  // 2560 captured columns encoded as 1280 put picture column 100 at captured_rect.x + 200.
  return ScreenshotInfo{
      .monitor_name = monitor.name,
      .monitor_index = monitor.index,
      .monitor_rect = geometry.monitor_rect,
      .captured_rect = captured,
      .width = width,
      .height = height,
      .mime = settings.png ? "image/png" : "image/jpeg",
      .data_b64 = base::text::base64_encode(encoded),
      .encoded_width = width,
      .encoded_height = height,
      .capture_scale = geometry.capture_scale,
  };
}

}  // namespace tolvar::computer_use
