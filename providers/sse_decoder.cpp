#include "providers/sse_decoder.h"

#include <utility>

#include <fmt/format.h>

#include "base/text/utf8.h"
#include "base/try.h"

namespace tolvar::providers {

std::unexpected<SseError> SseDecoder::fail(SseError::Kind kind) {
  std::string message;
  switch (kind) {
    case SseError::Kind::LineTooLong:
      message = fmt::format("event-stream line longer than {} bytes", m_limits.max_line_bytes);
      break;
    case SseError::Kind::EventDataTooLarge:
      message = fmt::format("event-stream event data larger than {} bytes", m_limits.max_event_data_bytes);
      break;
  }
  m_error = SseError{kind, std::move(message)};
  // Nothing more of this reply will be decoded: let go of what it holds.
  m_pending = std::string();
  m_data = std::string();
  m_has_data = false;
  m_event_name.reset();
  return std::unexpected(*m_error);
}

std::expected<void, SseError> SseDecoder::take_line(std::string_view bytes, std::vector<SseEvent>& events) {
  // One carriage return right before the line feed belongs to a CR LF ending; any other stays.
  if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  const std::string line = base::text::decode_utf8_lossy(bytes);
  auto event = TRY(process_line(line));
  if (event) events.push_back(std::move(*event));
  return {};
}

std::expected<std::optional<SseEvent>, SseError> SseDecoder::process_line(std::string_view line) {
  if (line.empty()) return sse_dispatch();
  if (line.front() == ':') return std::nullopt;  // a comment

  std::string_view field = line;
  std::string_view value;
  if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }

  if (field == "data") {
    const std::size_t joined = m_has_data ? m_data.size() + 1 + value.size() : value.size();
    if (joined > m_limits.max_event_data_bytes) return fail(SseError::Kind::EventDataTooLarge);
    if (m_has_data) m_data += '\n';
    m_data += value;
    m_has_data = true;
  } else if (field == "event") {
    m_event_name = std::string(value);
  }
  // Every other field (id, retry, anything unknown) means nothing to the providers.
  return std::nullopt;
}

std::optional<SseEvent> SseDecoder::sse_dispatch() {
  if (!m_has_data) {
    // An event name with no data before the blank line produces nothing and is forgotten.
    m_event_name.reset();
    return std::nullopt;
  }
  SseEvent event{std::exchange(m_data, std::string()), std::exchange(m_event_name, std::nullopt)};
  m_has_data = false;
  return event;
}

std::expected<void, SseError> sse_feed(SseDecoder& decoder, std::string_view chunk,
                                       std::vector<SseEvent>& events) {
  if (decoder.m_error) return std::unexpected(*decoder.m_error);
  const std::size_t max_line = decoder.m_limits.max_line_bytes;

  while (!chunk.empty()) {
    const auto line_feed = chunk.find('\n');
    if (line_feed == std::string_view::npos) {
      // Checked before the line is complete, so a peer that never ends its line cannot fill memory.
      if (chunk.size() > max_line - decoder.m_pending.size())
        return decoder.fail(SseError::Kind::LineTooLong);
      decoder.m_pending.append(chunk);
      return {};
    }
    const std::string_view rest_of_line = chunk.substr(0, line_feed);
    chunk.remove_prefix(line_feed + 1);
    if (rest_of_line.size() > max_line - decoder.m_pending.size())
      return decoder.fail(SseError::Kind::LineTooLong);
    if (decoder.m_pending.empty()) {
      TRY(decoder.take_line(rest_of_line, events));
    } else {
      decoder.m_pending.append(rest_of_line);
      const std::string line = std::exchange(decoder.m_pending, std::string());
      TRY(decoder.take_line(line, events));
    }
  }
  return {};
}

std::expected<std::optional<SseEvent>, SseError> sse_flush(SseDecoder& decoder) {
  if (decoder.m_error) return std::unexpected(*decoder.m_error);
  if (!decoder.m_pending.empty()) {
    std::string line = base::text::decode_utf8_lossy(std::exchange(decoder.m_pending, std::string()));
    // At the very end every trailing carriage return goes, not just one.
    while (!line.empty() && line.back() == '\r')
      line.pop_back();
    auto event = TRY(decoder.process_line(line));
    if (event) return event;
  }
  return decoder.sse_dispatch();
}

}  // namespace tolvar::providers
