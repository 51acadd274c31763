/*
 * Provides the budget codecs' definitions for linking against the header's extern declarations.
 */
#include "records/budget.h"

namespace tolvar::base::json {
template struct EnumCodec<records::BudgetScope>;
template struct EnumCodec<records::SoftAction>;
template struct RecordCodec<records::Budget>;
}  // namespace tolvar::base::json
