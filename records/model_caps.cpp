/*
 * Reads and writes the learned-capabilities map through the generic JSON calls, and holds the one
 * instantiation of the ModelCaps codec.
 */
#include "records/model_caps.h"

#include "base/json/json.h"

namespace tolvar::records {

std::expected<LearnedCapsMap, json::Error> parse_learned_caps(std::string_view text) {
  return json::from_stored<LearnedCapsMap>(text);
}

std::string write_learned_caps(const LearnedCapsMap& caps) {
  return json::to_json(caps);
}

}  // namespace tolvar::records

namespace tolvar::base::json {
template struct RecordCodec<records::ModelCaps>;
}  // namespace tolvar::base::json
