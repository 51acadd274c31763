/*
 * Checks the PNG and JPEG encoders by decoding their output with the codec libraries themselves
 * and comparing it with the source picture. PNG has to give back identical bytes, alpha included,
 * even for a crop inside a larger image. JPEG is lossy, so its colours are compared at block
 * centres within a tolerance. The failure tests pin the codecs' own messages, so a library that
 * words them differently would break them.
 */
#include "computer-use/image_encoding.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/desktop_fake.h"
#include "testing/matchers.h"

namespace {

namespace cu = tolvar::computer_use;
using tolvar::testing::HasError;

// Decodes a PNG with libpng's own reader, as 8-bit RGBA.
std::vector<std::uint8_t> decode_png(const std::vector<std::uint8_t>& file, png_uint_32& width,
                                     png_uint_32& height, png_byte& color_type, png_byte& bit_depth) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, file.data(), file.size()));
  width = image.width;
  height = image.height;
  // The header as written, before the simplified reader converts anything.
  color_type = file[25];
  // The 8-byte signature, the chunk length and type (4 + 4) and the two sides (4 + 4) come first,
  // which puts the bit depth at offset 24 and the colour type right after it.
  bit_depth = file[24];
  // The format must be set before PNG_IMAGE_SIZE, which works out the buffer from it: 37 × 23
  // pixels at 4 bytes make 3404.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
  return pixels;
}

TEST(EncodePng, KeepsEveryPixelAndTheAlphaChannel) {
  cu::RgbaImage picture = tolvar::testing::test_pattern(37, 23);
  // Index 3 is the first alpha byte and each pixel has 4 bytes. The values run 21, 49, 77 and wrap
  // at 256, so index 39 gives 273 - 256 = 17.
  for (std::size_t i = 3; i < picture.pixels.size(); i += 4)
    picture.pixels[i] = static_cast<std::uint8_t>(i * 7);  // alpha varies too
  const auto file = cu::encode_png(picture.view());
  ASSERT_TRUE(file.has_value()) << file.error();
  png_uint_32 width = 0, height = 0;
  png_byte color_type = 0, bit_depth = 0;
  const std::vector<std::uint8_t> pixels = decode_png(*file, width, height, color_type, bit_depth);
  EXPECT_EQ(width, 37u);
  EXPECT_EQ(height, 23u);
  EXPECT_EQ(color_type, PNG_COLOR_TYPE_RGBA);
  EXPECT_EQ(bit_depth, 8);
  EXPECT_EQ(pixels, picture.pixels);
}

TEST(EncodePng, ReadsACropThroughItsStride) {
  const cu::RgbaImage whole = tolvar::testing::test_pattern(40, 30);
  // The crop starts at column 4 of row 5 and is 10 by 6 pixels, but keeps the stride of the whole
  // image. An encoder that stepped by the crop's width would go wrong from the second row on.
  const cu::RgbaView crop{whole.view().row(5) + 4 * 4, 10, 6, whole.view().stride};
  const auto file = cu::encode_png(crop);
  ASSERT_TRUE(file.has_value()) << file.error();
  png_uint_32 width = 0, height = 0;
  png_byte color_type = 0, bit_depth = 0;
  const std::vector<std::uint8_t> pixels = decode_png(*file, width, height, color_type, bit_depth);
  ASSERT_EQ(pixels.size(), 10u * 6 * 4);
  // Decoded rows are packed at 10 × 4 = 40 bytes, so row 3 starts at byte 120, while crop.row()
  // steps through the larger image.
  for (std::uint32_t y = 0; y < 6; ++y)
    EXPECT_TRUE(std::equal(crop.row(y), crop.row(y) + 40, pixels.begin() + y * 40)) << "row " << y;
}

struct DecodedJpeg {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int components = 0;
  std::vector<std::uint8_t> rgb;
};

// Expects a well-formed file: the stock error manager ends the process on a codec error instead of
// returning.
DecodedJpeg decode_jpeg(const std::vector<std::uint8_t>& file) {
  jpeg_decompress_struct codec{};
  jpeg_error_mgr errors{};
  codec.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&codec);
  jpeg_mem_src(&codec, file.data(), file.size());
  jpeg_read_header(&codec, TRUE);
  // Set after the header is read, because reading it fills in the default output settings.
  codec.out_color_space = JCS_RGB;
  jpeg_start_decompress(&codec);
  // The output size is known once decompression has started; `components` is the count stored in
  // the file, not that of the RGB output.
  DecodedJpeg out{codec.output_width, codec.output_height, codec.num_components, {}};
  out.rgb.resize(std::size_t{codec.output_width} * codec.output_height * 3);
  while (codec.output_scanline < codec.output_height) {
    // The codec advances output_scanline as it reads, so the target row is worked out anew on each
    // pass.
    JSAMPROW row = &out.rgb[std::size_t{codec.output_scanline} * codec.output_width * 3];
    jpeg_read_scanlines(&codec, &row, 1);
  }
  jpeg_finish_decompress(&codec);
  jpeg_destroy_decompress(&codec);
  return out;
}

TEST(EncodeJpeg, DropsAlphaWithoutBlendingAndKeepsTheColours) {
  // Flat colour blocks of 16×16 pixels (JPEG keeps flat blocks almost exactly), each with another
  // alpha: a blended encoder would darken the transparent ones.
  const std::uint8_t colours[4][4] = {
      {200, 30, 60, 255}, {20, 180, 40, 0}, {10, 20, 230, 128}, {250, 250, 250, 1}};
  cu::RgbaImage picture{64, 16, {}};
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x)
      picture.pixels.insert(picture.pixels.end(), std::begin(colours[x / 16]), std::end(colours[x / 16]));
  }
  const auto file = cu::encode_jpeg(picture.view(), 95);
  ASSERT_TRUE(file.has_value()) << file.error();
  const DecodedJpeg decoded = decode_jpeg(*file);
  EXPECT_EQ(decoded.width, 64u);
  EXPECT_EQ(decoded.height, 16u);
  EXPECT_EQ(decoded.components, 3);
  for (int block = 0; block < 4; ++block) {
    // Row 8, column 8 of the block, away from its edges, where neighbouring colours could bleed
    // in. For block 1 that is (512 + 24) × 3 = byte 1608.
    const std::uint8_t* centre = &decoded.rgb[(8 * 64 + block * 16 + 8) * 3];
    // The tolerance of 6 allows for JPEG loss but not for blending: at alpha 0 the green of 180
    // would be lost entirely.
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(centre[c], colours[block][c], 6) << "block " << block << " channel " << c;
  }
}

TEST(EncodeJpeg, FailsWithTheCodecsText) {
  // One pixel above the codec's limit; a height of 1 keeps the buffer at 262004 bytes.
  const cu::RgbaImage wide{65501, 1, std::vector<std::uint8_t>(65501 * 4)};
  EXPECT_THAT(cu::encode_jpeg(wide.view(), 80),
              HasError("Maximum supported image dimension is 65500 pixels"));
  const cu::RgbaImage empty{0, 0, {}};
  EXPECT_THAT(cu::encode_jpeg(empty.view(), 80), HasError("Empty JPEG image (DNL not supported)"));
}

TEST(EncodePng, FailsWithTheCodecsText) {
  const cu::RgbaImage empty{0, 0, {}};
  const auto got = cu::encode_png(empty.view());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "Invalid IHDR data");
}

}  // namespace
