#pragma once
// capture_and_encode: every screenshot that the computer tool shows to the model or to the user. It
// captures one monitor, cuts out an optional region, shrinks the picture so its longer side fits the
// settings' `max_long_edge`, encodes it as JPEG or PNG and returns it in Base64 with the geometry that
// maps its pixels back to the desktop.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "computer-use/desktop_backend.h"
#include "computer-use/screenshot_info.h"
#include "records/computer_config.h"
#include "records/computer_info.h"

namespace tolvar::computer_use {

/// The JPEG quality used for the setting `jpeg_quality`: the setting clamped to 30..=95.
[[nodiscard]] int jpeg_quality_for(std::uint8_t setting);

/// The size a captured area of `width` × `height` is encoded at: unchanged when `max_long_edge` is 0 or
/// the longer side already fits, else both sides scaled by max_long_edge / longer side and rounded, each
/// at least 1. A side of 0 counts as 1. Never enlarges.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> target_size(std::uint32_t width, std::uint32_t height,
                                                                  std::uint32_t max_long_edge);

/// Captures monitor `monitor_index` (its position in list_monitors) through `backend`, restricted to
/// `region` (physical desktop pixels, absolute) when given, and encodes it by the settings' `png`,
/// `jpeg_quality` and `max_long_edge`. Blocks for the capture and the encoding (run it on the blocking
/// pool); keeps no state. Fails with the backend's text, "no monitors found", "monitor {} does not exist;
/// monitors are 0..={}", "the region is outside the monitor" (also when they only touch), or the
/// codec's text.
[[nodiscard]] std::expected<ScreenshotInfo, std::string> capture_and_encode(
    DesktopBackend& backend, const records::ComputerConfig& settings, std::uint64_t monitor_index,
    const std::optional<records::ScreenRect>& region);

}  // namespace tolvar::computer_use
