#include "app/host/streams/event_frames.h"

#include <algorithm>
#include <cstring>

#include "base/json/writer.h"

namespace tolvar::app::host {

std::string event_frame(std::string_view event, std::string_view data) {
  std::string frame;
  frame.reserve(event.size() + data.size() + 16);
  frame.append("event: ").append(event).append("\n");
  // A line break inside the data would end the field early; every line gets a field of its own. Line
  // breaks are CR LF, LF or CR, as an event-stream reader splits them. Compact JSON holds none, so the
  // search is two memchr passes over the whole data; each found break is kept until the split passes it,
  // so text full of one kind of break is still looked at once.
  const char* const begin = data.data();
  const char* const end = begin + data.size();
  auto next = [end](const char* from, char c) {
    const void* found = from == end ? nullptr : std::memchr(from, c, static_cast<std::size_t>(end - from));
    return found == nullptr ? end : static_cast<const char*>(found);
  };
  const char* start = begin;
  const char* lf = next(start, '\n');
  const char* cr = next(start, '\r');
  for (;;) {
    const char* stop = std::min(lf, cr);
    frame.append("data: ").append(start, static_cast<std::size_t>(stop - start)).append("\n");
    if (stop == end) break;
    start = stop + 1;
    if (*stop == '\r' && start != end && *start == '\n') ++start;
    if (lf < start) lf = next(start, '\n');
    if (cr < start) cr = next(start, '\r');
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
