#pragma once
// EstopEvent: the payload of the application event "estop", sent to every page when the emergency
// stop latches (with what engaged it) and when it is let go.
//
//   {"latched":true,"source":"button"}   {"latched":false}

#include <optional>
#include <string>

#include "base/json/describe.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

struct EstopEvent {
  bool latched = false;
  /// What engaged the stop ("button", "hotkey", "tray", "quit", ...); absent when it is let go.
  std::optional<std::string> source{};

  bool operator==(const EstopEvent&) const = default;
};

constexpr auto json_record(json::Tag<EstopEvent>) {
  using R = EstopEvent;
  return json::record<R>("struct EstopEvent", json::required("latched", &R::latched),
                         json::optional("source", &R::source).omitted_when_absent());
}

}  // namespace tolvar::records

// The codecs are instantiated once, in records/estop_event.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct RecordCodec<records::EstopEvent>;
}  // namespace tolvar::base::json
