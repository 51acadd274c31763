#include "app/host/streams/event_frames.h"

#include <algorithm>
#include <cstring>

#include "base/json/writer.h"

namespace tolvar::app::host {

namespace {

/// Appends `data` as the value of "data: " fields, the one already begun and one more after each of
/// its line breaks (CR LF, LF or CR, as an event-stream reader splits them: a break inside the data
/// would end the field early). Compact JSON holds none, so the search is two memchr passes over the
/// whole data; each break found is kept until the split passes it, so text full of one kind of break
/// is still looked at once.
void append_data_lines(std::string& frame, std::string_view data) {
  const char* const end = data.data() + data.size();
  auto next = [end](const char* from, char c) {
    const void* found = from == end ? nullptr : std::memchr(from, c, static_cast<std::size_t>(end - from));
    return found == nullptr ? end : static_cast<const char*>(found);
  };
  const char* start = data.data();
  const char* lf = next(start, '\n');
  const char* cr = next(start, '\r');
  for (;;) {
    const char* stop = std::min(lf, cr);
    frame.append(start, static_cast<std::size_t>(stop - start));
    if (stop == end) return;
    frame.append("\ndata: ");
    start = stop + 1;
    if (*stop == '\r' && start != end && *start == '\n') ++start;
    if (lf < start) lf = next(start, '\n');
    if (cr < start) cr = next(start, '\r');
  }
}

}  // namespace

std::string event_frame(std::string_view event, std::string_view data) {
  std::string frame;
  frame.reserve(event.size() + data.size() + 16);
  frame.append("event: ").append(event).append("\ndata: ");
  append_data_lines(frame, data);
  frame.append("\n\n");
  return frame;
}

std::string app_event_frame(std::string_view event, std::string_view payload_json) {
  base::json::Writer writer(event.size() + payload_json.size() + 32);
  writer.begin_object();
  writer.key("event");
  writer.string(event);
  writer.key("payload");
  writer.raw(payload_json);
  writer.end_object();
  return event_frame("app", writer.text());
}

std::string channel_frame(std::uint64_t channel, std::string_view message_json) {
  // Written in place rather than through a writer and event_frame: the message may be a whole long
  // answer, and each copy of it is one more of its size in memory per page.
  const std::string number = std::to_string(channel);
  std::string frame;
  frame.reserve(message_json.size() + number.size() + 48);
  frame.append("event: channel\ndata: {\"channel\":").append(number).append(",\"message\":");
  append_data_lines(frame, message_json);
  frame.append("}\n\n");
  return frame;
}

std::string delta_frame(std::uint64_t channel, std::string_view text, bool reasoning) {
  std::string frame;
  frame.reserve(text.size() + text.size() / 8 + 32);
  frame.append("data: [").append(std::to_string(channel)).append(",");
  base::json::append_quoted(frame, text);
  frame.append(reasoning ? ",1]\n\n" : "]\n\n");
  return frame;
}

namespace {

std::string one_string_frame(std::string_view event, std::string_view key, std::string_view text) {
  base::json::Writer writer(text.size() + 16);
  writer.begin_object();
  writer.key(key);
  writer.string(text);
  writer.end_object();
  return event_frame(event, writer.text());
}

}  // namespace

std::string check_frame(std::string_view check) {
  return one_string_frame("check", "check", check);
}

std::string ended_frame(std::string_view reason) {
  return one_string_frame("ended", "reason", reason);
}

}  // namespace tolvar::app::host
