/*
 * Holds the linkable codec definitions for a budget's checked state.
 */
#include "records/budget_status.h"

namespace tolvar::base::json {
template struct EnumCodec<records::BudgetLevel>;
template struct RecordCodec<records::BudgetStatus>;
}  // namespace tolvar::base::json
