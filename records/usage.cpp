#include "records/usage.h"

namespace tolvar::base::json {
template struct EnumCodec<records::CostSource>;
template struct RecordCodec<records::NormalizedUsage>;
}  // namespace tolvar::base::json
