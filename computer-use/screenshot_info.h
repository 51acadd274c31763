#pragma once
// ScreenshotInfo: one encoded screenshot with the geometry that maps its pixels back to the desktop.

#include <cstdint>
#include <string>

#include "records/computer_info.h"

namespace tolvar::computer_use {

struct ScreenshotInfo {
  /// The captured monitor's name and index in the monitor list.
  std::string monitor_name{};
  std::uint64_t monitor_index = 0;
  /// The monitor's rectangle in capture pixels: its listed rectangle, or that rectangle scaled by
  /// `capture_scale` when the capture's size differs from it.
  records::ScreenRect monitor_rect{};
  /// What the image shows, in capture pixels at its absolute desktop position: the monitor rectangle or
  /// its intersection with a requested region.
  records::ScreenRect captured_rect{};
  /// The size of the encoded image.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  /// "image/jpeg" or "image/png".
  std::string mime{};
  /// The encoded image in standard Base64 with padding.
  std::string data_b64{};
  /// The encoded size again (always `width` and `height`).
  std::uint32_t encoded_width = 0;
  std::uint32_t encoded_height = 0;
  /// Capture pixels per pixel of the monitor's listed rectangle; 1 when the capture has its size.
  double capture_scale = 1.0;

  bool operator==(const ScreenshotInfo&) const = default;
};

}  // namespace tolvar::computer_use
