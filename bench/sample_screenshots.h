#pragma once
// The screenshots of the benchmarks' chats of pictures: real, decodable 1024 × 640 PNGs of a made-up
// desktop (a panel, two windows, lines of text in a small pixel font), about 46 KiB each as the
// computer tool's are, each one different, so that no browser can share one decoded picture between
// messages. And the messages that hold them: the benchmarks' history with a screenshot in every one.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text/base64.h"
#include "bench/sample_messages.h"
#include "computer-use/image_encoding.h"
#include "computer-use/rgba_image.h"

namespace tolvar::bench {

inline constexpr std::uint32_t kScreenshotWidth = 1024;
inline constexpr std::uint32_t kScreenshotHeight = 640;

/// The `k`-th screenshot, encoded as PNG.
inline std::vector<std::uint8_t> screenshot_png(std::size_t k) {
  namespace cu = tolvar::computer_use;
  cu::RgbaImage image{kScreenshotWidth, kScreenshotHeight,
                      std::vector<std::uint8_t>(std::size_t{kScreenshotWidth} * kScreenshotHeight * 4)};
  const auto fill = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h,
                        std::uint32_t rgb) {
    for (std::uint32_t y = y0; y < y0 + h && y < image.height; ++y)
      for (std::uint32_t x = x0; x < x0 + w && x < image.width; ++x) {
        std::uint8_t* pixel = &image.pixels[(std::size_t{y} * image.width + x) * 4];
        pixel[0] = static_cast<std::uint8_t>(rgb >> 16);
        pixel[1] = static_cast<std::uint8_t>(rgb >> 8);
        pixel[2] = static_cast<std::uint8_t>(rgb);
        pixel[3] = 255;
      }
  };
  // A small generator of its own, seeded by k: the same screenshot for the same k on every run.
  std::uint64_t state = 0x9e3779b97f4a7c15ULL * (k + 1);
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // 64 glyphs of 5 × 7 pixels, the same in every screenshot, as a font's are.
  std::uint64_t glyph_state = 0x2545f4914f6cdd1dULL;
  std::uint64_t glyphs[64];
  for (auto& glyph : glyphs) {
    glyph_state ^= glyph_state << 13;
    glyph_state ^= glyph_state >> 7;
    glyph_state ^= glyph_state << 17;
    glyph = glyph_state;
  }
  fill(0, 0, image.width, image.height, 0x3b4252);
  fill(0, 0, image.width, 24, 0x20242c);
  // Two windows, placed by k: a title bar, then lines of text of made-up words on white.
  const std::uint32_t windows[2][4] = {{static_cast<std::uint32_t>(20 + k % 40), 44, 560, 520},
                                       {static_cast<std::uint32_t>(600 - k % 30), 90, 400, 460}};
  for (const auto& window : windows) {
    const auto [left, top, width, height] = window;
    fill(left, top, width, 22, 0x5e81ac);
    fill(left, top + 22, width, height - 22, 0xfafafa);
    for (std::uint32_t line = top + 32; line + 9 < top + height; line += 14) {
      // Paragraphs: about a third of the lines hold text.
      if (next() % 3 != 0) continue;
      std::uint32_t x = left + 8;
      const std::uint32_t end = left + width - 8 - static_cast<std::uint32_t>(next() % (width / 3));
      while (x + 6 < end) {
        const std::uint32_t letters = 2 + static_cast<std::uint32_t>(next() % 8);
        for (std::uint32_t letter = 0; letter < letters && x + 6 < end; ++letter, x += 6) {
          const std::uint64_t glyph = glyphs[next() % 64];
          for (std::uint32_t bit = 0; bit < 35; ++bit)
            if ((glyph >> bit) & 1) fill(x + bit % 5, line + bit / 5, 1, 1, 0x2e3440);
        }
        x += 6;
      }
    }
  }
  auto png = cu::encode_png(image.view());
  return png ? std::move(*png) : std::vector<std::uint8_t>{};
}

/// The `k`-th message of a chat of screenshots, its id "{prefix}-{k:08}": the benchmarks' history, each
/// message with the `k`-th screenshot after its other parts, shown in its bubble (not inside a tool
/// result's card, which the list shows closed).
inline records::Message screenshot_message(std::size_t k, const std::string& prefix) {
  records::Message m = sample_message(k, prefix);
  m.parts.push_back(records::Part(part::Image{.mime = "image/png",
                                              .data_b64 = base::text::base64_encode(screenshot_png(k)),
                                              .width = kScreenshotWidth,
                                              .height = kScreenshotHeight}));
  return m;
}

}  // namespace tolvar::bench
