/*
 * Builds a run_event message around event text that is already written, and compiles the message
 * union's codec.
 */
#include "records/run_watch.h"

#include "base/json/writer.h"

namespace tolvar::records {

std::string write_run_event(std::string_view run_id, std::string_view session_id,
                            std::string_view event_json) {
  std::string out = R"({"kind":"run_event","run_id":)";
  // The fixed text still to come takes 28 bytes; escapes may make the string grow further.
  out.reserve(out.size() + run_id.size() + session_id.size() + event_json.size() + 32);
  base::json::append_quoted(out, run_id);
  out += R"(,"session_id":)";
  base::json::append_quoted(out, session_id);
  out += R"(,"event":)";
  // Goes in as it stands, so event_json must be one complete JSON value.
  out += event_json;
  out += '}';
  return out;
}

}  // namespace tolvar::records

namespace tolvar::base::json {
template struct UnionCodec<records::RunWatchMessage>;
}  // namespace tolvar::base::json
