/*
 * Holds the ToolSpec codec's explicit instantiation, matching the header's extern declaration.
 */
#include "records/tool_spec.h"

#include "base/json/json.h"

namespace tolvar::base::json {
template struct RecordCodec<records::ToolSpec>;
}  // namespace tolvar::base::json
