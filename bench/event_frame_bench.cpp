// The framing of the pages' event streams (event_frame) against a plain loop over the same frames.
//
// Every message a page receives is framed once per page: its data split into "data: " lines wherever it
// holds a line break (CR LF, LF or CR), which compact JSON never does. The peer is the plain framer: a
// loop that looks at each byte for CR or LF and appends the pieces between. Timed in the same run, the
// rounds interleaved, each figure the median of the rounds, on:
//   - a 16 MiB answer in one frame (the stored message of a long answer);
//   - 12,000 deltas of 25 bytes (a 300 kB answer as a model streams it), framed one by one;
//   - 1 MiB of text with a line break every 40 bytes, CR LF, LF and CR in turn (the worst case of the
//     split, which no JSON text has).
// Both framers' output is checked to be the same bytes. Target: at most the plain loop's time.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVAR_BUILD_BENCHMARKS=ON
//   cmake --build build/bench --target bench_event_frame && build/bench/bench/bench_event_frame [ROUNDS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/host/streams/event_frames.h"
#include "bench/round_figures.h"

namespace {

using Clock = std::chrono::steady_clock;
using tolvar::app::host::event_frame;
using tolvar::bench::load_average;
using tolvar::bench::median;

constexpr int kDefaultRounds = 15;

std::string plain_loop_frame(std::string_view event, std::string_view data) {
  std::string frame;
  frame.reserve(event.size() + data.size() + 16);
  frame.append("event: ").append(event).append("\n");
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < data.size() && data[end] != '\r' && data[end] != '\n')
      ++end;
    frame.append("data: ").append(data.substr(start, end - start)).append("\n");
    if (end == data.size()) break;
    start = end + 1;
    if (data[end] == '\r' && start < data.size() && data[start] == '\n') ++start;
  }
  frame.append("\n");
  return frame;
}

struct Case {
  std::string name;
  std::vector<std::string> messages;
};

std::string answer_text(std::size_t bytes) {
  std::string text;
  text.reserve(bytes);
  for (std::size_t i = 0; text.size() < bytes; ++i)
    text += fmt::format("word{} of the answer, ", i % 1000);
  text.resize(bytes);
  return text;
}

std::vector<Case> cases() {
  std::vector<Case> all;
  all.push_back(
      Case{"one frame of 16 MiB",
           {R"({"type":"message_done","message":{"text":")" + answer_text(std::size_t{16} << 20) + "\"}}"}});
  Case deltas{"12,000 deltas of 25 bytes", {}};
  const std::string text = answer_text(12000 * 25);
  for (std::size_t at = 0; at < text.size(); at += 25)
    deltas.messages.push_back(R"({"type":"text_delta","text":")" + text.substr(at, 25) + "\"}");
  all.push_back(std::move(deltas));
  std::string lines;
  const std::string_view breaks[] = {"\r\n", "\n", "\r"};
  for (std::size_t i = 0; lines.size() < (std::size_t{1} << 20); ++i)
    lines.append(answer_text(38)).append(breaks[i % 3]);
  all.push_back(Case{"1 MiB, a line break every 40 bytes", {lines}});
  return all;
}

template <typename Framer>
double time_ms(const Case& c, Framer framer, std::size_t& sink) {
  const auto start = Clock::now();
  for (const std::string& message : c.messages)
    sink += framer("channel", message).size();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRounds;
  const std::string load_before = load_average();
  std::size_t sink = 0;
  fmt::print("{:<36} {:>14} {:>14} {:>7}\n", "frames", "event_frame", "plain loop", "ratio");
  for (const Case& c : cases()) {
    for (const std::string& message : c.messages)
      if (event_frame("channel", message) != plain_loop_frame("channel", message)) {
        fmt::print(stderr, "{}: the frames differ\n", c.name);
        return 1;
      }
    std::vector<double> ours;
    std::vector<double> peer;
    for (int round = 0; round < rounds; ++round) {
      ours.push_back(time_ms(c, event_frame, sink));
      peer.push_back(time_ms(c, plain_loop_frame, sink));
    }
    const double ours_ms = median(ours);
    const double peer_ms = median(peer);
    fmt::print("{:<36} {:>11.3f} ms {:>11.3f} ms {:>7.2f}\n", c.name, ours_ms, peer_ms, ours_ms / peer_ms);
  }
  fmt::print("median of {} rounds (load average {} before, {} after; {} bytes framed)\n", rounds, load_before,
             load_average(), sink);
  return 0;
}
