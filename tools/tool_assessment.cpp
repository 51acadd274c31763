#include "tools/tool_assessment.h"

namespace tolvar::base::json {
template struct RecordCodec<tools::ToolAssessment>;
}  // namespace tolvar::base::json
