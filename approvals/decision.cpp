/*
 * Decides whether a tool call runs, waits for the user or is refused, and records the grants that
 * let later calls run without a question. decide walks a fixed sequence of checks and returns at
 * the first that applies, so a check's place in the sequence is its priority. The lookups and the
 * recording functions build the same keys from the assessment, which is how a grant made for one
 * call is found for the next. No state is kept here between calls: the policy and the grant sets
 * belong to the caller.
 */
#include "approvals/decision.h"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "base/text/case.h"
#include "base/text/white_space.h"
#include "tools/grant_key.h"

namespace tolvar::approvals {
namespace {

using records::GlobalMode;
using records::PermissionClass;
using records::ToolRule;

// An unset class counts as execute, so in auto_safe an unclassified call is put to the user
// instead of passing as read-only.
PermissionClass class_of(const tools::ToolAssessment& assessment) {
  return assessment.permission_class.value_or(PermissionClass::Execute);
}

bool is_control(const tools::ToolAssessment& assessment) {
  return class_of(assessment) == PermissionClass::Control;
}

// Whether session grants and always-allow entries may ever cover the call.
bool may_hold_standing_grant(const tools::ToolAssessment& assessment) {
  // The guard reason alone rules the call out, whether or not the policy has the hard guard
  // enabled, so switching the guard off does not make an always-allow entry match.
  return !is_control(assessment) && !assessment.hard_guard && assessment.grant_key;
}

std::string_view action_word(PermissionClass permission_class) {
  switch (permission_class) {
    case PermissionClass::Write:
      return "write";
    case PermissionClass::Network:
      return "network";
    case PermissionClass::Control:
      return "computer control";
    case PermissionClass::ReadOnly:  // allowed by auto_safe before the question could arise
    case PermissionClass::Execute:
      break;
  }
  return "execute";
}

ApprovalDecision decide_by_mode(const records::ApprovalPolicy& policy,
                                const tools::ToolAssessment& assessment, ToolRule rule) {
  switch (policy.global) {
    case GlobalMode::AskAlways:
      if (rule == ToolRule::Auto) return decision::Allow{AllowReason::ToolRule};
      return decision::Ask{"Ask every time"};
    case GlobalMode::BypassAll:
      return decision::Allow{AllowReason::Bypass};
    case GlobalMode::AutoSafe:
      break;
  }
  if (rule == ToolRule::Ask) return decision::Ask{fmt::format("tool `{}` is set to Ask", assessment.tool)};
  if (rule == ToolRule::Auto) return decision::Allow{AllowReason::ToolRule};
  const PermissionClass permission_class = class_of(assessment);
  if (permission_class == PermissionClass::ReadOnly) return decision::Allow{AllowReason::Policy};
  // The host counts for a network call alone: an execute call that carries an allowlisted host
  // still gets "execute action".
  if (permission_class == PermissionClass::Network && assessment.host &&
      is_host_allowlisted(policy, *assessment.host))
    return decision::Allow{AllowReason::Policy};
  return decision::Ask{fmt::format("{} action", action_word(permission_class))};
}

// An allowlist entry as it is compared: trimmed, without leading "*." prefixes, ASCII lower case.
std::string normalized_entry(std::string_view entry) {
  // Trimming comes first because the prefix test looks at the very first characters: "
  // *.Example.COM " becomes "*.Example.COM", then "Example.COM", then "example.com".
  entry = base::text::trim_white_space(entry);
  while (entry.starts_with("*."))
    entry.remove_prefix(2);
  return base::text::to_lower_ascii(entry);
}

}  // namespace

std::string_view allow_reason_name(AllowReason reason) {
  switch (reason) {
    case AllowReason::Policy:
      return "Policy";
    case AllowReason::ToolRule:
      return "ToolRule";
    case AllowReason::SessionGrant:
      return "SessionGrant";
    case AllowReason::RunGrant:
      return "RunGrant";
    case AllowReason::AlwaysRule:
      return "AlwaysRule";
    case AllowReason::Bypass:
      return "Bypass";
    case AllowReason::User:
      return "User";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& out, const ApprovalDecision& decision) {
  if (const auto* allow = std::get_if<decision::Allow>(&decision))
    return out << "Allow(" << allow_reason_name(allow->reason) << ")";
  if (const auto* ask = std::get_if<decision::Ask>(&decision)) return out << "Ask(" << ask->reason << ")";
  return out << "Deny(" << std::get<decision::Deny>(decision).reason << ")";
}

ApprovalDecision decide(const records::ApprovalPolicy& policy, const EStopLatch& latch,
                        const SessionGrants& session_grants, const RunGrants& run_grants,
                        const tools::ToolAssessment& assessment) {
  if (latch.latched()) return decision::Deny{"emergency stop"};
  const ToolRule rule = tool_rule_for(policy, assessment);
  if (rule == ToolRule::Deny) return decision::Deny{fmt::format("tool `{}` is set to Deny", assessment.tool)};
  // This check and the forced question stand before the grant lookups, so a recorded grant cannot
  // answer for them.
  if (policy.hard_guard_enabled && assessment.hard_guard)
    return decision::Ask{fmt::format("hard guard: {}", *assessment.hard_guard)};
  if (assessment.ask_reason) return decision::Ask{*assessment.ask_reason};
  if (assessment.outside_workspace && policy.global != GlobalMode::BypassAll)
    return decision::Ask{"path outside the workspace roots"};
  // Grants come before the mode, so they also work in ask_always, and under bypass_all a granted
  // call reports SessionGrant rather than Bypass.
  if (has_session_grant(session_grants, assessment)) return decision::Allow{AllowReason::SessionGrant};
  if (matches_always_allow(policy, assessment)) return decision::Allow{AllowReason::AlwaysRule};
  if (has_run_grant(run_grants, assessment)) return decision::Allow{AllowReason::RunGrant};
  return decide_by_mode(policy, assessment, rule);
}

ToolRule tool_rule_for(const records::ApprovalPolicy& policy, const tools::ToolAssessment& assessment) {
  if (assessment.qualifier) {
    auto qualified = policy.per_tool.find(tools::rule_key(assessment));
    // An inherit under the qualified key is treated like a missing entry and falls through to the
    // plain tool name.
    if (qualified != policy.per_tool.end() && qualified->second != ToolRule::Inherit)
      return qualified->second;
  }
  auto plain = policy.per_tool.find(assessment.tool);
  return plain == policy.per_tool.end() ? ToolRule::Inherit : plain->second;
}

bool has_session_grant(const SessionGrants& session_grants, const tools::ToolAssessment& assessment) {
  // Unlike matches_always_allow, this ignores the guard reason, so with the hard guard off a
  // stored pair does cover a guarded call.
  if (is_control(assessment) || !assessment.grant_key) return false;
  return session_grants.contains({assessment.tool, *assessment.grant_key});
}

bool matches_always_allow(const records::ApprovalPolicy& policy, const tools::ToolAssessment& assessment) {
  if (!may_hold_standing_grant(assessment)) return false;
  return std::ranges::any_of(policy.always_allow, [&](const records::AlwaysAllow& entry) {
    return entry.tool == assessment.tool && entry.key == *assessment.grant_key;
  });
}

bool has_run_grant(const RunGrants& run_grants, const tools::ToolAssessment& assessment) {
  return run_grants.contains(tools::rule_key(assessment));
}

bool is_host_allowlisted(const records::ApprovalPolicy& policy, std::string_view host) {
  while (host.ends_with('.'))
    host.remove_suffix(1);
  const std::string wanted = base::text::to_lower_ascii(host);
  for (const std::string& raw : policy.allowlisted_domains) {
    const std::string entry = normalized_entry(raw);
    // Without this skip an empty entry would equal an empty host, such as one given as ".".
    if (entry.empty()) continue;
    if (wanted == entry) return true;
    // The character before the suffix must be a dot: for "badexample.com" and "example.com" it is
    // index 14 - 11 - 1 = 2, a "d", so there is no match. The strict size test keeps that index
    // from wrapping below zero.
    if (wanted.size() > entry.size() && wanted.ends_with(entry) &&
        wanted[wanted.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

bool grant_session(SessionGrants& session_grants, const tools::ToolAssessment& assessment) {
  if (!may_hold_standing_grant(assessment)) return false;
  return session_grants.emplace(assessment.tool, *assessment.grant_key).second;
}

bool grant_run(RunGrants& run_grants, const tools::ToolAssessment& assessment) {
  // Control calls are accepted, and so are outside calls; decide asks about the latter before it
  // looks at run grants, unless the mode is bypass_all.
  if (assessment.hard_guard || assessment.ask_reason) return false;
  return run_grants.insert(tools::rule_key(assessment)).second;
}

bool add_always_allow(records::ApprovalPolicy& policy, const tools::ToolAssessment& assessment) {
  if (!may_hold_standing_grant(assessment) || matches_always_allow(policy, assessment)) return false;
  policy.always_allow.push_back({assessment.tool, *assessment.grant_key});
  return true;
}

RequestFlags request_flags(const tools::ToolAssessment& assessment) {
  RequestFlags flags;
  flags.risk = class_of(assessment);
  flags.session_grant_allowed = !is_control(assessment) && !assessment.hard_guard;
  // The session flag does not look at the grant key, so a call without one can show session true
  // and always-allow false.
  flags.always_allow_allowed = flags.session_grant_allowed && assessment.grant_key.has_value();
  flags.run_grant_allowed = !assessment.hard_guard && !assessment.ask_reason && !assessment.outside_workspace;
  return flags;
}

}  // namespace tolvar::approvals
