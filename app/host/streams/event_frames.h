#pragma once
// The frames of a window's event stream (Server-Sent Events framing):
//
//   event: app                                      event: channel
//   data: {"event":"estop","payload":{...}}          data: {"channel":3,"message":{...}}
//
//   event: check                                    event: ended
//   data: {"check":"<text>"}                         data: {"reason":"<text>"}
//
// followed by a blank line each; a line starting with ":" is a comment (the keep-alive). A check asks
// the page whether it still reads its stream: it answers with the check's text (POST /ipc/alive). The
// last frame of a stream the bridge ended says why.

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvar::app::host {

/// The comment sent when a stream opens, so the page knows at once that it is connected.
inline constexpr std::string_view kStreamOpened = ": connected\n\n";
/// The comment sent to every stream at each keep-alive tick.
inline constexpr std::string_view kKeepAlive = ": ping\n\n";

/// One frame: "event: {event}", one "data: " line per line of `data` (a reader joins them with a line
/// feed again), and the blank line that ends the frame.
std::string event_frame(std::string_view event, std::string_view data);

/// The frame of the application event `event` with `payload_json` (compact JSON text).
std::string app_event_frame(std::string_view event, std::string_view payload_json);

/// The frame of one message (`message_json`, compact JSON text) of the per-call channel `channel`.
std::string channel_frame(std::uint64_t channel, std::string_view message_json);

/// The frame that asks the page to answer with `check`.
std::string check_frame(std::string_view check);

/// The last frame of a stream the bridge ends, with the text the page shows.
std::string ended_frame(std::string_view reason);

}  // namespace tolvar::app::host
