/*
 * Ties the reading of an answer to the argument and command names that its error messages carry,
 * and instantiates the union codec.
 */
#include "records/approval_response.h"

#include "base/json/json.h"

namespace tolvar::records {

std::expected<ApprovalResponse, std::string> read_approval_response_arg(const json::Value& args) {
  return json::read_arg<ApprovalResponse>(args, "response", "respond_approval");
}

}  // namespace tolvar::records

namespace tolvar::base::json {
template struct UnionCodec<records::ApprovalResponse>;
}  // namespace tolvar::base::json
