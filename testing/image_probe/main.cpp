// image_probe: the screenshot path for scripts that compare it with ImageMagick.
//
//   image_probe pattern WIDTH HEIGHT OUT.rgba
//       writes test_pattern(WIDTH, HEIGHT) as raw RGBA bytes.
//   image_probe capture IN.rgba WIDTH HEIGHT [--png] [--quality Q] [--max-long-edge L]
//                       [--region X Y W H] OUT.b64
//       captures the raw RGBA picture as a monitor of that size at (0, 0) through capture_and_encode and
//       writes the Base64 text to OUT.b64; prints "WIDTH HEIGHT MIME" of the screenshot, or the error
//       text on stderr with exit code 1.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "computer-use/capture.h"
#include "records/computer_config.h"
#include "testing/desktop_fake.h"
#include "testing/whole_number.h"

namespace {

namespace cu = tolvar::computer_use;

using tolvar::testing::whole_number;

// Returns the exit code for misuse, 2, so that callers can write "return usage()". Failed work
// ends with 1 instead.
int usage() {
  std::fprintf(stderr,
               "usage: image_probe pattern WIDTH HEIGHT OUT.rgba\n"
               "       image_probe capture IN.rgba WIDTH HEIGHT [--png] [--quality Q] [--max-long-edge L]\n"
               "                   [--region X Y W H] OUT.b64\n");
  return 2;
}

// A path that cannot be opened leaves the stream in a failed state, so the write does nothing and
// the result is 1.
int write_pattern(std::uint32_t width, std::uint32_t height, const std::string& path) {
  const cu::CapturedImage image = tolvar::testing::test_pattern(width, height);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(image.pixels.data()),
            static_cast<std::streamsize>(image.pixels.size()));
  return out.good() ? 0 : 1;
}

// Takes the arguments after the word "capture": the input path, width and height at 0 to 2,
// options from 3, and the output path last.
int capture(const std::vector<std::string_view>& args) {
  if (args.size() < 4) return usage();
  const auto width = whole_number<std::uint32_t>(args[1]);
  const auto height = whole_number<std::uint32_t>(args[2]);
  if (!width || !height) return usage();
  std::ifstream in(std::string(args[0]), std::ios::binary);
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  std::vector<std::uint8_t> pixels((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  // Options that are not given keep these defaults; one given twice takes its last value.
  tolvar::records::ComputerConfig settings = tolvar::records::default_computer_config();
  std::optional<tolvar::records::ScreenRect> region;
  std::size_t i = 3;
  // The bound keeps the last argument, the output path, out of the options. An option with a value
  // also needs that path after the value: with "IN 4 4 --quality OUT", i is 3 and 3 + 2 < 5 fails,
  // so the call ends in usage().
  for (; i + 1 < args.size(); ++i) {
    if (args[i] == "--png") {
      settings.png = true;
    } else if (args[i] == "--quality" && i + 2 < args.size()) {
      const auto quality = whole_number<unsigned>(args[++i]);
      // The setting is eight bits wide, so without this limit the cast would turn 256 into 0.
      if (!quality || *quality > 255) return usage();
      settings.jpeg_quality = static_cast<std::uint8_t>(*quality);
    } else if (args[i] == "--max-long-edge" && i + 2 < args.size()) {
      const auto edge = whole_number<std::uint32_t>(args[++i]);
      if (!edge) return usage();
      settings.max_long_edge = *edge;
    } else if (args[i] == "--region" && i + 5 < args.size()) {
      // The corner is signed and may be negative; width and height may not.
      const auto x = whole_number<std::int32_t>(args[i + 1]);
      const auto y = whole_number<std::int32_t>(args[i + 2]);
      const auto w = whole_number<std::uint32_t>(args[i + 3]);
      const auto h = whole_number<std::uint32_t>(args[i + 4]);
      if (!x || !y || !w || !h) return usage();
      region = tolvar::records::ScreenRect{*x, *y, *w, *h};
      // Skips the four values; the loop's own step then passes the option's name. With "--region"
      // at 3 and nine arguments, i goes to 7, then to 8, the output path.
      i += 4;
    } else {
      return usage();
    }
  }
  if (i + 1 != args.size()) return usage();

  tolvar::testing::RecordingDesktop desktop;
  // The one monitor, the picture set for it and the capture below must all use the same number, 0.
  desktop.set_monitors(std::vector{tolvar::testing::monitor(0, "probe", {0, 0, *width, *height}, true)});
  desktop.set_capture(0, cu::CapturedImage{*width, *height, std::move(pixels)});
  const auto shot = cu::capture_and_encode(desktop, settings, 0, region);
  // Returns before the output file is opened, so a failed capture leaves an existing file
  // untouched.
  if (!shot) {
    std::fprintf(stderr, "%s\n", shot.error().c_str());
    return 1;
  }
  std::ofstream out(std::string(args.back()), std::ios::binary);
  out << shot->data_b64;
  std::cout << shot->width << ' ' << shot->height << ' ' << shot->mime << '\n';
  return out.good() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  // "pattern" needs exactly three arguments after it; any other count falls through to usage().
  if (args.size() == 4 && args[0] == "pattern") {
    const auto width = whole_number<std::uint32_t>(args[1]);
    const auto height = whole_number<std::uint32_t>(args[2]);
    if (!width || !height) return usage();
    return write_pattern(*width, *height, std::string(args[3]));
  }
  // Drops the command word, so capture() counts its arguments from the input path.
  if (!args.empty() && args[0] == "capture") return capture({args.begin() + 1, args.end()});
  return usage();
}
