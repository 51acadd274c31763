#pragma once
// Decoder of server-sent events: cuts a streamed reply body, fed in chunks cut anywhere, into lines and
// the lines into events. Only the `data` and `event` fields are kept; the decoder knows nothing of JSON
// or of any provider.
//
//   SseDecoder decoder;
//   std::vector<SseEvent> events;
//   for each chunk of the body:  TRY(sse_feed(decoder, chunk, events));  ... hand events on, clear ...
//   at the end of the body:      auto last = TRY(sse_flush(decoder));

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::providers {

/// The longest line accepted, in bytes before its line feed. A peer that never sends a line feed would
/// otherwise make the decoder hold the whole body.
inline constexpr std::size_t kMaxSseLineBytes = std::size_t{1} << 20;  // 1 MiB
/// The most data one event may collect (its data lines joined with line feeds, as decoded text).
inline constexpr std::size_t kMaxSseEventDataBytes = std::size_t{16} << 20;  // 16 MiB

/// One complete event.
struct SseEvent {
  /// The event's data lines joined with a single line feed (no trailing line feed).
  std::string data;
  /// The value of the event's last `event` field; absent when it had none.
  std::optional<std::string> event;

  bool operator==(const SseEvent&) const = default;
};

/// The caps one decoder enforces. Tests and the fuzz target lower them; the stream uses the defaults.
struct SseLimits {
  std::size_t max_line_bytes = kMaxSseLineBytes;
  std::size_t max_event_data_bytes = kMaxSseEventDataBytes;
};

/// A cap was crossed. The reply cannot be decoded any further, so the caller ends the turn.
struct SseError {
  enum class Kind {
    LineTooLong,        ///< a line longer than `max_line_bytes`
    EventDataTooLarge,  ///< an event whose data grew past `max_event_data_bytes`
  };
  Kind kind;
  /// Names the cap, e.g. "event-stream line longer than 1048576 bytes".
  std::string message;

  bool operator==(const SseError&) const = default;
};

/// The state of one streamed reply: the bytes of an unfinished line and the event being collected.
/// One decoder serves one reply and is not thread-safe. After an error it is spent: every later call
/// returns the same error and produces nothing.
class SseDecoder {
 public:
  SseDecoder() = default;
  explicit SseDecoder(SseLimits limits) : m_limits(limits) {}

 private:
  friend std::expected<void, SseError> sse_feed(SseDecoder& decoder, std::string_view chunk,
                                                std::vector<SseEvent>& events);
  friend std::expected<std::optional<SseEvent>, SseError> sse_flush(SseDecoder& decoder);

  [[nodiscard]] std::expected<void, SseError> take_line(std::string_view bytes,
                                                        std::vector<SseEvent>& events);
  [[nodiscard]] std::expected<std::optional<SseEvent>, SseError> process_line(std::string_view line);
  [[nodiscard]] std::optional<SseEvent> sse_dispatch();
  [[nodiscard]] std::unexpected<SseError> fail(SseError::Kind kind);

  SseLimits m_limits;
  std::string m_pending;    // received bytes after the last line feed
  std::string m_data;       // the data lines so far, already joined with line feeds
  bool m_has_data = false;  // whether any data line was seen (m_data may be empty with one)
  std::optional<std::string> m_event_name;
  std::optional<SseError> m_error;
};

/// Feeds one chunk of the body. Each event the chunk completes is appended to `events`, in order.
/// Bytes after the last line feed stay pending. Fails when a line or an event's data crosses a cap;
/// the events completed before that point are still appended.
[[nodiscard]] std::expected<void, SseError> sse_feed(SseDecoder& decoder, std::string_view chunk,
                                                     std::vector<SseEvent>& events);

/// Ends the body: the pending bytes are taken as a last line (trailing carriage returns removed) and an
/// event still being collected is dispatched, so a body missing its final blank line loses nothing.
/// Yields at most one event. Fails like sse_feed() when that last line crosses the data cap.
[[nodiscard]] std::expected<std::optional<SseEvent>, SseError> sse_flush(SseDecoder& decoder);

}  // namespace tolvar::providers
