#pragma once
// ApprovalResponse: the user's answer to an approval request, tagged by "response"; read from the
// argument `response` of respond_approval.
//
//   {"response":"approve_once"}   {"response":"deny","feedback":"not that folder"}   ["deny","no"]

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "base/json/describe.h"
#include "base/json/value.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

namespace approval_response {

/// Run this call.
struct ApproveOnce {
  bool operator==(const ApproveOnce&) const = default;
};
/// Run it and grant the same for the rest of the session.
struct ApproveSession {
  bool operator==(const ApproveSession&) const = default;
};
/// Run it and grant the same for the rest of the run.
struct ApproveRun {
  bool operator==(const ApproveRun&) const = default;
};
/// Run it and add an always-allow rule to the approval policy.
struct ApproveAlways {
  bool operator==(const ApproveAlways&) const = default;
};
/// Refuse the call; the feedback, when given, goes to the model.
struct Deny {
  std::optional<std::string> feedback{};
  bool operator==(const Deny&) const = default;
};

constexpr auto json_record(json::Tag<ApproveOnce>) {
  return json::record<ApproveOnce>("struct variant ApprovalResponse::ApproveOnce");
}
constexpr auto json_record(json::Tag<ApproveSession>) {
  return json::record<ApproveSession>("struct variant ApprovalResponse::ApproveSession");
}
constexpr auto json_record(json::Tag<ApproveRun>) {
  return json::record<ApproveRun>("struct variant ApprovalResponse::ApproveRun");
}
constexpr auto json_record(json::Tag<ApproveAlways>) {
  return json::record<ApproveAlways>("struct variant ApprovalResponse::ApproveAlways");
}
constexpr auto json_record(json::Tag<Deny>) {
  // Missing or null feedback is no feedback, in the array form too (["deny"]).
  return json::record<Deny>("struct variant ApprovalResponse::Deny",
                            json::defaulted("feedback", &Deny::feedback));
}

}  // namespace approval_response

struct ApprovalResponse
    : std::variant<approval_response::ApproveOnce, approval_response::ApproveSession,
                   approval_response::ApproveRun, approval_response::ApproveAlways, approval_response::Deny> {
  using variant::variant;
};

constexpr auto json_union(json::Tag<ApprovalResponse>) {
  return json::tagged_union<ApprovalResponse>("response", "internally tagged enum ApprovalResponse",
                                              "approve_once", "approve_session", "approve_run",
                                              "approve_always", "deny");
}

/// Reads the argument `response` of respond_approval. The answer is an object whose "response" names
/// the variant (other members are ignored, but a deny's "feedback" must be a string or null) or an
/// array of the tag and, for deny only, the feedback. Failures read "invalid args `response` for
/// command `respond_approval`: {}".
[[nodiscard]] std::expected<ApprovalResponse, std::string> read_approval_response_arg(
    const json::Value& args);

}  // namespace tolvar::records

// The codecs are instantiated once, in records/approval_response.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct UnionCodec<records::ApprovalResponse>;
}  // namespace tolvar::base::json
