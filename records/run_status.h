#pragma once
// RunStatus: the payload of the application event "run-status" that the HUD and the tray follow.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/describe.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

struct RunStatus {
  std::string run_id{};
  /// The run is still going.
  bool running = false;
  /// The current step number.
  std::uint32_t step = 0;
  /// The pause reason while paused; written as null otherwise.
  std::optional<std::string> paused{};

  bool operator==(const RunStatus&) const = default;
};

constexpr auto json_record(json::Tag<RunStatus>) {
  using R = RunStatus;
  return json::record<R>("struct RunStatus", json::required("run_id", &R::run_id),
                         json::required("running", &R::running), json::required("step", &R::step),
                         json::optional("paused", &R::paused));
}

}  // namespace tolvar::records

// The codecs are instantiated once, in records/run_status.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct RecordCodec<records::RunStatus>;
}  // namespace tolvar::base::json
