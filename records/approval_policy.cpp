/*
 * Supplies the codec definitions that users of the header link against, since its extern
 * declarations suppress implicit instantiation.
 */
#include "records/approval_policy.h"

namespace tolvar::base::json {
template struct EnumCodec<records::GlobalMode>;
template struct EnumCodec<records::ToolRule>;
template struct RecordCodec<records::AlwaysAllow>;
template struct RecordCodec<records::ApprovalPolicy>;
}  // namespace tolvar::base::json
