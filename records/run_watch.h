#pragma once
// RunWatchMessage: what the main window's run watch receives, tagged by "kind". A page that comes
// back (a reload, a new tab) learns every live run first and then follows each of their events, so a
// run started by an earlier page, and the question it waits on, is never out of the user's reach.
//
//   {"kind":"live_runs","runs":[{"run_id":"r1","session_id":"s1","events":[{"type":"run_started",…},…]}]}
//   {"kind":"run_event","run_id":"r1","session_id":"s1","event":{"type":"text_delta","text":"Hel"}}

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/describe.h"
#include "records/agent_event.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

namespace run_watch {

/// A run that is going on: the events that, folded in order from an empty run state, show what the
/// run shows now (its step and model, the text streamed in the step, the question it waits on, …).
struct LiveRun {
  std::string run_id{};
  std::string session_id{};
  std::vector<AgentEvent> events{};
  bool operator==(const LiveRun&) const = default;
};

/// The first message of a watch: every live run, oldest first.
struct LiveRuns {
  std::vector<LiveRun> runs{};
  bool operator==(const LiveRuns&) const = default;
};

/// One event of a live run, as the run sends it.
struct RunEvent {
  std::string run_id{};
  std::string session_id{};
  AgentEvent event{};
  bool operator==(const RunEvent&) const = default;
};

constexpr auto json_record(json::Tag<LiveRun>) {
  using R = LiveRun;
  return json::record<R>("struct LiveRun", json::required("run_id", &R::run_id),
                         json::required("session_id", &R::session_id), json::required("events", &R::events));
}
constexpr auto json_record(json::Tag<LiveRuns>) {
  return json::record<LiveRuns>("struct variant RunWatchMessage::LiveRuns",
                                json::required("runs", &LiveRuns::runs));
}
constexpr auto json_record(json::Tag<RunEvent>) {
  using R = RunEvent;
  return json::record<R>("struct variant RunWatchMessage::RunEvent", json::required("run_id", &R::run_id),
                         json::required("session_id", &R::session_id), json::required("event", &R::event));
}

}  // namespace run_watch

struct RunWatchMessage : std::variant<run_watch::LiveRuns, run_watch::RunEvent> {
  using variant::variant;
};

constexpr auto json_union(json::Tag<RunWatchMessage>) {
  return json::tagged_union<RunWatchMessage>("kind", "internally tagged enum RunWatchMessage", "live_runs",
                                             "run_event");
}

/// The run_event message of an event already written as `event_json`: the same text as the message
/// written whole, without writing the event (a screenshot, say) a second time.
[[nodiscard]] std::string write_run_event(std::string_view run_id, std::string_view session_id,
                                          std::string_view event_json);

}  // namespace tolvar::records

// The codecs are instantiated once, in records/run_watch.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct UnionCodec<records::RunWatchMessage>;
}  // namespace tolvar::base::json
