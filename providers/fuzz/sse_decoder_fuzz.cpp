// Fuzz target for the event-stream decoder (libFuzzer; built and run by scripts/fuzz-sse.sh).
//
// Input: byte 0 picks the caps (odd: the real ones; even: small ones derived from bytes 0 and 1, so the
// error paths are reached by short inputs), byte 2 seeds the chunk sizes, the rest is the reply body.
// The body is decoded once in one chunk and once cut into pseudo-random chunks; both must agree on the
// events and on the error, and every event must be well-formed UTF-8 within the caps.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/text/utf8.h"
#include "providers/sse_decoder.h"

namespace {

using tolvar::providers::sse_feed;
using tolvar::providers::sse_flush;
using tolvar::providers::SseDecoder;
using tolvar::providers::SseError;
using tolvar::providers::SseEvent;
using tolvar::providers::SseLimits;

struct Outcome {
  std::vector<SseEvent> events;  // fed events, then the flushed one
  std::optional<SseError> error;
};

Outcome decode(std::string_view body, SseLimits limits, std::uint32_t chunk_seed) {
  SseDecoder decoder(limits);
  Outcome out;
  while (!body.empty()) {
    std::size_t size = body.size();
    if (chunk_seed != 0) {
      chunk_seed = chunk_seed * 1103515245u + 12345u;
      size = std::min<std::size_t>(size, 1 + (chunk_seed >> 16) % 23);
    }
    auto fed = sse_feed(decoder, body.substr(0, size), out.events);
    body.remove_prefix(size);
    if (!fed) {
      out.error = fed.error();
      return out;
    }
  }
  auto flushed = sse_flush(decoder);
  if (!flushed) {
    out.error = flushed.error();
  } else if (*flushed) {
    out.events.push_back(std::move(**flushed));
  }
  return out;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 3) return 0;
  SseLimits limits;
  if ((bytes[0] & 1) == 0) {
    limits.max_line_bytes = 1 + bytes[0] / 4;
    limits.max_event_data_bytes = bytes[1];
  }
  const std::uint32_t chunk_seed = bytes[2] | 0x100u;
  const std::string_view body(reinterpret_cast<const char*>(bytes) + 3, size - 3);

  const Outcome whole = decode(body, limits, 0);
  const Outcome cut = decode(body, limits, chunk_seed);

  check(whole.events == cut.events);
  check(whole.error == cut.error);
  for (const SseEvent& e : whole.events) {
    check(tolvar::base::text::is_valid_utf8(e.data));
    check(e.data.size() <= limits.max_event_data_bytes);
    if (e.event) {
      check(tolvar::base::text::is_valid_utf8(*e.event));
      check(e.event->find('\n') == std::string_view::npos);
    }
  }
  return 0;
}
