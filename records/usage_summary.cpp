#include "records/usage_summary.h"

namespace tolvar::base::json {
template struct RecordCodec<records::UsageTotals>;
template struct RecordCodec<records::ScopeUsage>;
template struct RecordCodec<records::UsageSummary>;
template struct RecordCodec<records::DailyCost>;
}  // namespace tolvar::base::json
