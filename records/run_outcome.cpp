/*
 * Compiles the RunOutcome union codec that the header declares extern.
 */
#include "records/run_outcome.h"

namespace tolvar::base::json {
template struct UnionCodec<records::RunOutcome>;
}  // namespace tolvar::base::json
