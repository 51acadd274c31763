#pragma once
// ApprovalPolicy: the user's standing answer to whether a tool call may run without asking, a
// section of the settings (AppSettings::approvals) and the payload of the policy_changed run event;
// with its companions GlobalMode, ToolRule and AlwaysAllow.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json/describe.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

/// The approval mode for calls that no rule, grant or standing permission settles.
enum class GlobalMode : std::uint8_t {
  AskAlways,  // every call is put to the user unless something lets it run
  AutoSafe,   // read-only calls and network calls to allowlisted hosts run; the rest are asked
  BypassAll,  // calls run; only deny rules, hard-guard findings and tools' own demands still stop them
};

constexpr auto json_enum(json::Tag<GlobalMode>) {
  return json::enumeration<GlobalMode>("ask_always", "auto_safe", "bypass_all");
}

/// A per-tool rule.
enum class ToolRule : std::uint8_t {
  Inherit,  // the global mode decides (also what a tool without a rule gets)
  Ask,      // in auto_safe, ask even for read-only calls
  Auto,     // in ask_always and auto_safe, run without asking
  Deny,     // refuse in every mode
};

constexpr auto json_enum(json::Tag<ToolRule>) {
  return json::enumeration<ToolRule>("inherit", "ask", "auto", "deny");
}

/// A standing permission for the calls of one tool with one grant key, compared byte for byte.
struct AlwaysAllow {
  std::string tool{};
  std::string key{};

  bool operator==(const AlwaysAllow&) const = default;
};

constexpr auto json_record(json::Tag<AlwaysAllow>) {
  using R = AlwaysAllow;
  return json::record<R>("struct AlwaysAllow", json::required("tool", &R::tool),
                         json::required("key", &R::key));
}

struct ApprovalPolicy {
  GlobalMode global = GlobalMode::AutoSafe;
  /// Rules keyed by tool name or "{tool}.{qualifier}" (computer.control), exact bytes, kept in
  /// ascending byte order.
  std::map<std::string, ToolRule> per_tool{};
  /// Host names that network calls may reach without asking in auto_safe, kept exactly as given.
  std::vector<std::string> allowlisted_domains{};
  /// Whether a hard-guard finding forces the question.
  bool hard_guard_enabled = true;
  /// Standing permissions in the order they were added; duplicates read from settings are kept.
  std::vector<AlwaysAllow> always_allow{};

  bool operator==(const ApprovalPolicy&) const = default;
};

constexpr auto json_record(json::Tag<ApprovalPolicy>) {
  using R = ApprovalPolicy;
  return json::record<R>("struct ApprovalPolicy", json::required("global", &R::global),
                         json::defaulted("per_tool", &R::per_tool),
                         json::defaulted("allowlisted_domains", &R::allowlisted_domains),
                         json::defaulted("hard_guard_enabled", &R::hard_guard_enabled, [] { return true; }),
                         json::defaulted("always_allow", &R::always_allow));
}

}  // namespace tolvar::records

// The codecs are instantiated once, in records/approval_policy.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct EnumCodec<records::GlobalMode>;
extern template struct EnumCodec<records::ToolRule>;
extern template struct RecordCodec<records::AlwaysAllow>;
extern template struct RecordCodec<records::ApprovalPolicy>;
}  // namespace tolvar::base::json
