/*
 * Provides the ToolCall codec's compiled members, which files including the header link against.
 */
#include "records/tool_call.h"

namespace tolvar::base::json {
template struct RecordCodec<records::ToolCall>;
}  // namespace tolvar::base::json
