#pragma once
// The approval decision: whether one tool call runs at once (Allow), waits for the user's answer (Ask)
// or does not run (Deny), from the approval policy, the emergency-stop latch, the grants and the call's
// ToolAssessment. Also the recording of the grants the user's answers make, and the grant flags that
// bound which answers an approval request admits.
//
// The decision is a pure function over copies: the run copies the policy and the grant sets under their
// locks, releases them and then decides. The recording functions change the set or policy they are given;
// the caller holds its lock (session grants: the application's mutex; run grants: the run's; policy: its
// write lock), so two runs recording the same grant at once add it once.

#include <iosfwd>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "approvals/estop_latch.h"
#include "records/approval.h"
#include "records/approval_policy.h"
#include "tools/tool_assessment.h"

namespace tolvar::approvals {

/// Why a call may run, in this order.
enum class AllowReason {
  Policy,        // auto_safe lets a read-only call, or a call to an allowlisted host, run
  ToolRule,      // the tool's rule is auto
  SessionGrant,  // the user approved this tool and key for the session
  RunGrant,      // the user approved this tool (and qualifier) for the run
  AlwaysRule,    // an always-allow entry of the policy matches
  Bypass,        // mode bypass_all
  User,          // the user approved this one call (set by the run, never by decide)
};

/// The reason's name as written ("Policy", "ToolRule", ...); the run reports it in lower case.
[[nodiscard]] std::string_view allow_reason_name(AllowReason reason);

namespace decision {

struct Allow {
  AllowReason reason{};
  bool operator==(const Allow&) const = default;
};
/// Ask the user; `reason` becomes the approval request's reason.
struct Ask {
  std::string reason{};
  bool operator==(const Ask&) const = default;
};
struct Deny {
  std::string reason{};
  bool operator==(const Deny&) const = default;
};

}  // namespace decision

struct ApprovalDecision : std::variant<decision::Allow, decision::Ask, decision::Deny> {
  using variant::variant;
};

/// "Allow(SessionGrant)", "Ask(path outside the workspace roots)", "Deny(emergency stop)".
std::ostream& operator<<(std::ostream& out, const ApprovalDecision& decision);

/// The application's session grants: pairs of tool name and grant key, never removed.
using SessionGrants = std::set<std::pair<std::string, std::string>>;
/// One run's grants: rule keys (tools::rule_key) of the calls approved for the run.
using RunGrants = std::set<std::string, std::less<>>;

/// The decision for one call. The first rule that applies decides:
///  1. the latch is engaged: Deny "emergency stop";
///  2. the tool's rule (tool_rule_for) is deny: Deny "tool `{}` is set to Deny";
///  3. the policy's hard guard is enabled and the call has a hard-guard reason: Ask "hard guard: {}";
///  4. the call has a forced-ask reason: Ask with that reason;
///  5. the call is outside the workspace roots and the mode is not bypass_all: Ask "path outside the
///     workspace roots";
///  6. has_session_grant: Allow SessionGrant;  7. matches_always_allow: Allow AlwaysRule;
///  8. has_run_grant: Allow RunGrant;
///  9. by mode: ask_always: rule auto Allow ToolRule, else Ask "Ask every time"; bypass_all: Allow Bypass;
///     auto_safe: rule ask Ask "tool `{}` is set to Ask", rule auto Allow ToolRule, class read_only
///     Allow Policy, class network with an allowlisted host Allow Policy, else Ask "{} action" with
///     "write", "execute" (also for an unset class), "network" or "computer control".
/// Of the latch only the flag is read.
[[nodiscard]] ApprovalDecision decide(const records::ApprovalPolicy& policy, const EStopLatch& latch,
                                      const SessionGrants& session_grants, const RunGrants& run_grants,
                                      const tools::ToolAssessment& assessment);

/// The policy's rule for the call: the rule under "{tool}.{qualifier}" when the call has a qualifier and
/// that rule is not inherit, else the rule under the tool's name, else inherit.
[[nodiscard]] records::ToolRule tool_rule_for(const records::ApprovalPolicy& policy,
                                              const tools::ToolAssessment& assessment);

/// The set holds (tool, grant key); never for a control call or a call without grant key.
[[nodiscard]] bool has_session_grant(const SessionGrants& session_grants,
                                     const tools::ToolAssessment& assessment);
/// An always-allow entry has the call's tool and grant key; never for a control call, a hard-guarded
/// call or a call without grant key.
[[nodiscard]] bool matches_always_allow(const records::ApprovalPolicy& policy,
                                        const tools::ToolAssessment& assessment);
/// The run's set holds the call's rule key.
[[nodiscard]] bool has_run_grant(const RunGrants& run_grants, const tools::ToolAssessment& assessment);

/// Whether `host` is covered by the policy's allowlisted domains. The host loses its trailing dots and
/// each entry its surrounding white space and leading "*." prefixes; both compare with ASCII letters in
/// lower case. An entry covers itself and its subdomains at any depth; an entry left empty covers nothing.
[[nodiscard]] bool is_host_allowlisted(const records::ApprovalPolicy& policy, std::string_view host);

/// Records an approve_session answer: adds (tool, grant key) unless the call is a control call, is
/// hard-guarded or has no grant key. Returns whether the pair was new.
bool grant_session(SessionGrants& session_grants, const tools::ToolAssessment& assessment);
/// Records an approve_run answer: adds the call's rule key unless the call is hard-guarded or has a
/// forced-ask reason. Returns whether the key was new.
bool grant_run(RunGrants& run_grants, const tools::ToolAssessment& assessment);
/// Records an approve_always answer: appends {tool, grant key} to the policy's always-allow list unless
/// the call is a control call, is hard-guarded, has no grant key or the entry is there already. Returns
/// whether the policy changed.
bool add_always_allow(records::ApprovalPolicy& policy, const tools::ToolAssessment& assessment);

/// What an approval request for the call admits, and the risk it shows.
struct RequestFlags {
  /// The call's class, execute when unset.
  records::PermissionClass risk = records::PermissionClass::Execute;
  /// Not a control call and no hard-guard reason.
  bool session_grant_allowed = false;
  /// session_grant_allowed and a grant key.
  bool always_allow_allowed = false;
  /// No hard-guard reason, no forced-ask reason and not outside the workspace roots.
  bool run_grant_allowed = false;

  bool operator==(const RequestFlags&) const = default;
};

/// The flags and risk of an approval request about the call.
[[nodiscard]] RequestFlags request_flags(const tools::ToolAssessment& assessment);

}  // namespace tolvar::approvals
