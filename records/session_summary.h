#pragma once
// SessionSummary: one chat session as list_sessions lists it and create_session answers; its times
// go to the front end in the "Z" form (2026-01-05T09:30:00Z).

#include <string>

#include "base/json/describe.h"
#include "base/time/instant.h"
#include "records/utc_time.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

struct SessionSummary {
  std::string id{};
  std::string title{};
  base::time::UtcInstant created_at{};
  base::time::UtcInstant updated_at{};

  bool operator==(const SessionSummary&) const = default;
};

constexpr auto json_record(json::Tag<SessionSummary>) {
  using R = SessionSummary;
  return json::record<R>("struct SessionSummary", json::required("id", &R::id),
                         json::required("title", &R::title),
                         json::required("created_at", &R::created_at).as<UtcTimeCodec>(),
                         json::required("updated_at", &R::updated_at).as<UtcTimeCodec>());
}

}  // namespace tolvar::records

// The codecs are instantiated once, in records/session_summary.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct RecordCodec<records::SessionSummary>;
}  // namespace tolvar::base::json
