#include "computer-use/image_encoding.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <new>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <png.h>

namespace tolvar::computer_use {
namespace {

// Both codecs report a failure by calling an error function that must not return; ours keeps the text
// and jumps back to the setjmp of the encoder. Only C frames of the codec and trivially destructible
// locals lie between the two, so the jump skips no destructor.

struct JpegErrors {
  jpeg_error_mgr manager;  // first, so the codec's pointer to it is a pointer to the whole
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_fail(j_common_ptr codec) {
  auto* errors = reinterpret_cast<JpegErrors*>(codec->err);
  (*codec->err->format_message)(codec, errors->text);
  std::longjmp(errors->jump, 1);
}

// Warnings are not failures, and the codec would print them to stderr.
void jpeg_quiet(j_common_ptr) {}

struct PngErrors {
  char text[256];
};

[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
  auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
  std::snprintf(errors->text, sizeof errors->text, "%s", message);
  png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  bool grown = true;
  try {
    out->insert(out->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    grown = false;
  }
  // Outside the try block: the jump must not leave through a handler.
  if (!grown) png_error(png, "out of memory for the PNG");
}

void png_flush_nothing(png_structp) {}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const RgbaView& image, int quality) {
  jpeg_compress_struct codec{};
  JpegErrors errors{};
  codec.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_fail;
  errors.manager.output_message = jpeg_quiet;
  // Written by the codec through their addresses, so they hold their latest values after a jump.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&codec);
    std::free(buffer);
    return std::unexpected(std::string(errors.text));
  }
  jpeg_create_compress(&codec);
  jpeg_mem_dest(&codec, &buffer, &size);
  codec.image_width = image.width;
  codec.image_height = image.height;
  // libjpeg-turbo reads RGBA directly and ignores the fourth byte: no conversion pass of our own.
  codec.input_components = 4;
  codec.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&codec);
  jpeg_set_quality(&codec, quality, TRUE);
  jpeg_start_compress(&codec, TRUE);
  while (codec.next_scanline < codec.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.row(codec.next_scanline));
    jpeg_write_scanlines(&codec, &row, 1);
  }
  jpeg_finish_compress(&codec);
  jpeg_destroy_compress(&codec);
  std::vector<std::uint8_t> bytes(buffer, buffer + size);
  std::free(buffer);
  return bytes;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const RgbaView& image) {
  PngErrors errors{};
  std::vector<std::uint8_t> bytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, png_fail, png_quiet);
  if (!png) return std::unexpected("cannot create the PNG encoder");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::unexpected("cannot create the PNG encoder");
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::unexpected(std::string(errors.text));
  }
  png_set_write_fn(png, &bytes, png_append, png_flush_nothing);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  for (std::uint32_t r = 0; r < image.height; ++r)
    png_write_row(png, image.row(r));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return bytes;
}

}  // namespace tolvar::computer_use
