/*
 * Holds the one instantiation of the codec for ModelInfo.
 */
#include "records/model_info.h"

namespace tolvar::base::json {
template struct RecordCodec<records::ModelInfo>;
}  // namespace tolvar::base::json
