#pragma once
// Encoding a screenshot: JPEG through libjpeg-turbo, PNG through libpng.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "computer-use/rgba_image.h"

namespace tolvar::computer_use {

/// The JPEG of `image` at `quality` (1..=100) with the alpha channel dropped, not blended. Fails with
/// the codec's own text (for example for a side above 65500 pixels).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const RgbaView& image,
                                                                                int quality);

/// The PNG of `image`: 8-bit RGBA, the fastest compression level, the filter chosen per row. Fails with
/// the codec's own text.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_png(const RgbaView& image);

}  // namespace tolvar::computer_use
