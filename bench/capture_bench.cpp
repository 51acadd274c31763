// Screenshot encoding against ImageMagick, measured in the same run.
//
// For a 1920x1080 and a 3840x2160 frame of the busy-screen test picture: capture_and_encode with the
// default settings (JPEG quality 80, long edge 1280) from a backend that hands over the frame, up to the
// Base64 text; and `convert` doing the same resize (-filter Triangle -resize 1280x720) and JPEG encoding
// of the same raw frame read from a file. ImageMagick is timed as a whole process and, to be fair to it,
// also minus the time of a process that encodes a single pixel. Each figure is the best of the rounds;
// run it pinned to two cores (`taskset -c 2,3 bench_capture`), which ImageMagick's threads respect.
//
// Targets: at least 5 times faster than ImageMagick without its start-up, and at most 40 ms for 1920x1080.
//
// Usage: bench_capture [ROUNDS]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "computer-use/capture.h"
#include "records/computer_config.h"
#include "testing/desktop_fake.h"

namespace {

namespace cu = tolvar::computer_use;
using Clock = std::chrono::steady_clock;

// Hands over a prepared frame without copying it: the copy a real capture makes out of the X server's
// shared memory is not what is measured here.
class FrameDesktop final : public tolvar::testing::RecordingDesktop {
 public:
  void prepare(const cu::CapturedImage& frame) { m_next = frame; }
  std::expected<cu::CapturedImage, std::string> capture_monitor(
      const tolvar::records::MonitorInfo&) override {
    if (!m_next) return std::unexpected("no frame prepared");
    cu::CapturedImage frame = std::move(*m_next);
    m_next.reset();
    return frame;
  }

 private:
  std::optional<cu::CapturedImage> m_next;
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double best_process_ms(const std::string& command, int rounds) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "failed: %s\n", command.c_str());
      std::exit(1);
    }
    best = std::min(best, ms_since(start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("bench_capture_{}", getpid());
  std::filesystem::create_directories(dir);
  const tolvar::records::ComputerConfig settings = tolvar::records::default_computer_config();

  const std::string jpg = (dir / "magick.jpg").string();
  const double startup =
      best_process_ms(fmt::format("convert -size 1x1 xc:black -quality 80 jpg:{}", jpg), rounds);
  fmt::print("ImageMagick start-up (1-pixel JPEG): {:.1f} ms; best of {} rounds\n", startup, rounds);
  fmt::print("{:>10} {:>9} {:>12} {:>12} {:>10} {:>12} {:>9}\n", "frame", "ours", "magick", "magick-start",
             "ratio", "ratio-start", "base64");

  bool met = true;
  for (const auto& [width, height] : {std::pair{1920u, 1080u}, std::pair{3840u, 2160u}}) {
    const cu::CapturedImage frame = tolvar::testing::test_pattern(width, height);
    const std::string raw = (dir / fmt::format("frame{}.rgba", width)).string();
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(frame.pixels.data()),
               static_cast<std::streamsize>(frame.pixels.size()));

    FrameDesktop desktop;
    desktop.set_monitors(std::vector{tolvar::testing::monitor(0, "bench", {0, 0, width, height}, true)});
    double ours = 1e30;
    std::size_t encoded = 0;
    for (int i = 0; i < rounds; ++i) {
      desktop.prepare(frame);
      const auto start = Clock::now();
      const auto shot = cu::capture_and_encode(desktop, settings, 0, std::nullopt);
      const double elapsed = ms_since(start);
      if (!shot) {
        std::fprintf(stderr, "capture_and_encode: %s\n", shot.error().c_str());
        return 1;
      }
      encoded = shot->data_b64.size();
      ours = std::min(ours, elapsed);
    }

    const double magick = best_process_ms(
        fmt::format(
            "convert -size {}x{} -depth 8 rgba:{} -filter Triangle -resize 1280x720 -quality 80 jpg:{}",
            width, height, raw, jpg),
        rounds);
    const double without_startup = std::max(magick - startup, 0.001);
    fmt::print("{:>10} {:>7.1f}ms {:>10.1f}ms {:>10.1f}ms {:>9.1f}x {:>11.1f}x {:>8}B\n",
               fmt::format("{}x{}", width, height), ours, magick, without_startup, magick / ours,
               without_startup / ours, encoded);
    met = met && without_startup / ours >= 5 && (width != 1920 || ours <= 40);
  }
  fmt::print("targets (at least 5x ImageMagick without start-up, at most 40 ms for 1920x1080): {}\n",
             met ? "met" : "NOT met");
  std::filesystem::remove_all(dir);
  return 0;
}
