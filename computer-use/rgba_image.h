#pragma once
// RGBA pictures as the capture path handles them: an owned image and a view into one (a crop is a view
// with the whole image's row stride, so cutting a region copies nothing).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvar::computer_use {

/// Read access to `width` × `height` RGBA pixels, 8 bits per channel, rows from top to bottom; row r
/// starts at data + r × stride. The pixels must outlive the view.
struct RgbaView {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;

  [[nodiscard]] const std::uint8_t* row(std::uint32_t r) const { return data + r * stride; }
};

/// `width` × `height` RGBA pixels, 8 bits per channel, rows from top to bottom without padding
/// (`pixels` holds width × height × 4 bytes).
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels{};

  [[nodiscard]] RgbaView view() const { return {pixels.data(), width, height, std::size_t{width} * 4}; }

  bool operator==(const RgbaImage&) const = default;
};

}  // namespace tolvar::computer_use
