#include "app/host/streams/event_frames.h"

#include "base/json/writer.h"

namespace tolvar::app::host {

std::string event_frame(std::string_view event, std::string_view data) {
  std::string frame;
  frame.reserve(event.size() + data.size() + 16);
  frame.append("event: ").append(event).append("\n");
  // A line break inside the data would end the field early; every line gets a field of its own. Line
  // breaks are CR LF, LF or CR, as an event-stream reader splits them.
  std::size_t start = 0;
  for (;;) {
    std::size_t end = data.find_first_of("\r\n", start);
    frame.append("data: ").append(data.substr(start, end - start)).append("\n");
    if (end == std::string_view::npos) break;
    start = end + 1;
    if (data[end] == '\r' && start < data.size() && data[start] == '\n') ++start;
  }
  frame.append("\n");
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
  base::json::Writer writer(message_json.size() + 32);
  writer.begin_object();
  writer.key("channel");
  writer.unsigned_integer(channel);
  writer.key("message");
  writer.raw(message_json);
  writer.end_object();
  return event_frame("channel", writer.text());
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
