#pragma once
// The frames of a window's event stream (Server-Sent Events framing):
//
//   event: app                                      event: channel
//   data: {"event":"estop","payload":{...}}          data: {"channel":3,"message":{...}}
//
//   event: check                                    event: ended
//   data: {"check":"<text>"}                         data: {"reason":"<text>"}
//
//   data: [3,"Hel"]                                  data: [3,"Hm",1]
//
// followed by a blank line each; a line starting with ":" is a comment (the keep-alive). A check asks
// the page whether it still reads its stream: it answers with the check's text (POST /ipc/alive). The
// last frame of a stream the bridge ended says why. A frame without an event name is one delta of a
// channel: the next fragment of an answer (of the model's reasoning when a 1 follows the text), which
// models stream a few characters at a time. It stands for the channel's message {"type":"text_delta",
// "text":…} (or "reasoning_delta") on the channel of a run; on a run watch's channel, for that event of
// the run of the channel's latest run_event message. Each fragment thus costs a dozen bytes beside its
// text instead of a hundred.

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

/// The frame of one delta of the channel `channel`: `text` as the next fragment of the answer, or of the
/// model's reasoning.
std::string delta_frame(std::uint64_t channel, std::string_view text, bool reasoning);

/// The frame that asks the page to answer with `check`.
std::string check_frame(std::string_view check);

/// The last frame of a stream the bridge ends, with the text the page shows.
std::string ended_frame(std::string_view reason);

}  // namespace tolvar::app::host
