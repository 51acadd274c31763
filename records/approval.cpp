/*
 * Emits the JSON codecs of the approval request and its parts, one for each extern template
 * declaration in the header; dropping one breaks linking wherever it is used.
 */
#include "records/approval.h"

namespace tolvar::base::json {
template struct EnumCodec<records::PermissionClass>;
template struct RecordCodec<records::PreviewImage>;
template struct RecordCodec<records::ApprovalPoint>;
template struct UnionCodec<records::ApprovalDetail>;
template struct RecordCodec<records::ApprovalRequest>;
}  // namespace tolvar::base::json
