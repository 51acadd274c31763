/*
 * Compiles the RunStatus codec that other sources link against.
 */
#include "records/run_status.h"

namespace tolvar::base::json {
template struct RecordCodec<records::RunStatus>;
}  // namespace tolvar::base::json
