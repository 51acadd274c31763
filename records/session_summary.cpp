/*
 * Compiles the SessionSummary codec behind the header's extern declaration.
 */
#include "records/session_summary.h"

namespace tolvar::base::json {
template struct RecordCodec<records::SessionSummary>;
}  // namespace tolvar::base::json
