/*
 * Checks the approval decision, its lookups and the recording of grants against tables of calls
 * and policies. Small builders make the assessments and policies, and a table row combines them
 * with the grants and the expected outcome. The main table runs decide once per row and, where a
 * question is expected, also compares the flags of the request it would raise. Further tests take
 * the rule lookup, host matching and recording functions on their own, then feed recorded grants
 * back into decide to show that both sides use the same keys. Latches, grant sets and policies are
 * local to a test or a loop pass, so no result depends on an earlier test.
 */
#include "approvals/decision.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace ap = tolvar::approvals;
namespace d = tolvar::approvals::decision;
using ap::AllowReason;
using ap::ApprovalDecision;
using ap::RequestFlags;
using tolvar::records::AlwaysAllow;
using tolvar::records::ApprovalPolicy;
using tolvar::records::GlobalMode;
using tolvar::records::PermissionClass;
using tolvar::records::ToolRule;
using tolvar::tools::ToolAssessment;

constexpr auto kAskAlways = GlobalMode::AskAlways;
constexpr auto kAutoSafe = GlobalMode::AutoSafe;
constexpr auto kBypassAll = GlobalMode::BypassAll;

// The guard text is free-form to decide, which puts "hard guard: " in front of it; the rows spell
// out the joined string, so a change here must be made there too.
constexpr std::string_view kRmRoot = "recursive delete of / or ~";

// The whole command is the grant key, so a grant for "ls" does not cover "ls -la". There is no
// qualifier, which makes the rule key plain "shell_exec", shared by all calls from this builder.
ToolAssessment shell(std::string command) {
  return {
      .tool = "shell_exec", .grant_key = std::move(command), .permission_class = PermissionClass::Execute};
}
// Same tool, key and class as shell, so a row that swaps one for the other changes nothing but the
// guard reason.
ToolAssessment guarded_shell(std::string command) {
  ToolAssessment call = shell(std::move(command));
  call.hard_guard = std::string(kRmRoot);
  return call;
}
// An outside read gets the outside flag but no guard reason, unlike an outside write, so it gets
// past rule 3 and can exercise rule 5.
ToolAssessment read(std::string path, bool outside = false) {
  return {.tool = "fs_read",
          .grant_key = std::move(path),
          .outside_workspace = outside,
          .permission_class = PermissionClass::ReadOnly};
}
// The grant key is the directory with a slash added, not the file: write("/ws/src") has the key
// "/ws/src/", and a session grant for it must be stored in that form.
ToolAssessment write(std::string dir, bool outside = false) {
  ToolAssessment call{.tool = "fs_write",
                      .grant_key = dir + "/",
                      .outside_workspace = outside,
                      .permission_class = PermissionClass::Write};
  // An outside write carries both the flag and a guard reason. With the guard enabled rule 3
  // answers before rule 5, so the expected text for "/etc" is the guard's, ending in "/etc/f".
  if (outside) call.hard_guard = "write outside the workspace roots: " + dir + "/f";
  return call;
}
// One argument fills both the host and the grant key. Passing nullopt leaves both unset, which
// gives a network call that can match neither the allowlist nor a session grant.
ToolAssessment fetch(std::optional<std::string> host) {
  return {.tool = "web_fetch", .host = host, .grant_key = host, .permission_class = PermissionClass::Network};
}
// The grant key is "screen" whatever the qualifier, so calls differ in their rule key
// ("computer.control", "computer.observe") and not in the pair a session grant would store. The
// class is passed separately and need not agree with the qualifier.
ToolAssessment computer(std::string qualifier, PermissionClass permission_class,
                        std::optional<std::string> ask_reason = std::nullopt) {
  return {.tool = "computer",
          .grant_key = "screen",
          .qualifier = std::move(qualifier),
          .ask_reason = std::move(ask_reason),
          .permission_class = permission_class};
}
// Leaves the class unset to reach the fallback to execute; the key is present, so the call can
// still hold session and always-allow grants.
ToolAssessment unclassified() {
  return {.tool = "plugin", .grant_key = "k"};
}

// ApprovalPolicy's fields have no member initialisers of their own, so the policies are built by
// assignment rather than designated initialisers.
ApprovalPolicy mode(GlobalMode global) {
  ApprovalPolicy policy;
  policy.global = global;
  return policy;
}
// Keys are plain tool names or "tool.qualifier", the two forms tool_rule_for looks up.
ApprovalPolicy rules(GlobalMode global, std::map<std::string, ToolRule> per_tool) {
  ApprovalPolicy policy = mode(global);
  policy.per_tool = std::move(per_tool);
  return policy;
}
// Guarded calls pass rule 3 under this policy but keep their guard reason, which still bars
// always-allow matches and still turns off the request's three grant flags.
ApprovalPolicy guard_off(GlobalMode global) {
  ApprovalPolicy policy = mode(global);
  policy.hard_guard_enabled = false;
  return policy;
}
// With hard_guard_enabled false a guarded call gets as far as the always-allow lookup, where it
// must be turned down by the lookup itself and not by rule 3.
ApprovalPolicy always(GlobalMode global, std::vector<AlwaysAllow> entries, bool hard_guard_enabled = true) {
  ApprovalPolicy policy = mode(global);
  policy.hard_guard_enabled = hard_guard_enabled;
  policy.always_allow = std::move(entries);
  return policy;
}
// Uses auto_safe because that is the mode in which decide consults the allowlist;
// is_host_allowlisted itself does not read the mode.
ApprovalPolicy allowlist(std::vector<std::string> domains) {
  ApprovalPolicy policy = mode(kAutoSafe);
  policy.allowlisted_domains = std::move(domains);
  return policy;
}

// Returns the variant type and not the bare alternative, so that an expected value compares
// directly with what decide returns. The same holds for ask and deny.
ApprovalDecision allow(AllowReason reason) {
  return d::Allow{reason};
}
ApprovalDecision ask(std::string reason) {
  return d::Ask{std::move(reason)};
}
ApprovalDecision deny(std::string reason) {
  return d::Deny{std::move(reason)};
}

// The request flags an Ask builds: risk, session, always, run.
RequestFlags flags(PermissionClass risk, bool session, bool always_allow, bool run) {
  // The values are positional and three of them are bools in a row, so swapping two would still
  // compile. Their order has to follow the fields of RequestFlags.
  return {risk, session, always_allow, run};
}

// Rows are filled by position and may stop early, since the members from request on have defaults.
// A row that needs a later member must fill the earlier ones: a run grant alone is written as {},
// false, {}, {"shell_exec"}.
struct Row {
  std::string name;
  ApprovalPolicy policy;
  ToolAssessment call;
  // Compared whole, so the reason text of an Ask or Deny and the reason of an Allow count as well
  // as the kind.
  ApprovalDecision expected;
  std::optional<RequestFlags> request{};  // for an Ask: the flags of the request it raises
  bool latched = false;
  // Entries are placed in the sets directly, not through grant_session or grant_run, so a row can
  // hold a grant those functions would refuse, such as ("computer", "screen") for a control call.
  ap::SessionGrants session{};
  ap::RunGrants run{};
};

// Every rule in the order decide applies them; each row shows the rule winning over what later rules
// (grants, modes) would have said.
TEST(Decide, RulesApplyInOrder) {
  using P = PermissionClass;
  const auto ex = P::Execute;
  // Example: in "outside beats a session grant" the latch is off, the rule is inherit, and the
  // call has no guard or forced-ask reason, so rules 1 to 4 pass. The outside flag then gives the
  // Ask, although the set holds ("fs_read", "/etc/passwd") and rule 6 would have allowed the call.
  // The request flags are true, true, false, because an outside path rules out the run grant
  // alone. Rows for rule 3 built with mode() also rely on a default policy having the hard guard
  // enabled.
  const std::vector<Row> rows = {
      // 1. The latch beats everything.
      {"latch beats a session grant under bypass_all", mode(kBypassAll), shell("ls"), deny("emergency stop"),
       {}, true, {{"shell_exec", "ls"}}, {"shell_exec"}},
      {"latch beats a read-only call in auto_safe", mode(kAutoSafe), read("/ws/a"), deny("emergency stop"), {},
       true},
      {"latch beats an auto rule", rules(kAskAlways, {{"fs_read", ToolRule::Auto}}), read("/ws/a"),
       deny("emergency stop"), {}, true},
      // 2. A deny rule, looked up through tool_rule_for.
      {"deny rule beats grants and bypass_all", rules(kBypassAll, {{"shell_exec", ToolRule::Deny}}), shell("ls"),
       deny("tool `shell_exec` is set to Deny"), {}, false, {{"shell_exec", "ls"}}, {"shell_exec"}},
      {"deny rule beats the hard guard", rules(kAutoSafe, {{"shell_exec", ToolRule::Deny}}), guarded_shell("rm -rf /"),
       deny("tool `shell_exec` is set to Deny")},
      {"qualified deny rule", rules(kAskAlways, {{"computer.control", ToolRule::Deny}, {"computer", ToolRule::Auto}}),
       computer("control", P::Control), deny("tool `computer` is set to Deny")},
      {"other qualifier falls back to the tool's rule (ask_always)",
       rules(kAskAlways, {{"computer.control", ToolRule::Deny}, {"computer", ToolRule::Auto}}),
       computer("observe", P::ReadOnly), allow(AllowReason::ToolRule)},
      {"other qualifier falls back to the tool's rule (auto_safe)",
       rules(kAutoSafe, {{"computer.control", ToolRule::Deny}, {"computer", ToolRule::Auto}}),
       computer("observe", P::Control), allow(AllowReason::ToolRule)},
      {"qualified inherit falls back to the tool's deny",
       rules(kAutoSafe, {{"computer.control", ToolRule::Inherit}, {"computer", ToolRule::Deny}}),
       computer("control", P::Control), deny("tool `computer` is set to Deny")},
      {"qualified rule beats the tool's rule", rules(kAutoSafe, {{"computer.control", ToolRule::Auto}, {"computer", ToolRule::Deny}}),
       computer("control", P::Control), allow(AllowReason::ToolRule)},
      {"a call without qualifier ignores qualified keys", rules(kAutoSafe, {{"shell_exec.x", ToolRule::Deny}}),
       shell("ls"), ask("execute action"), flags(ex, true, true, true)},
      {"rule keys compare by bytes", rules(kAutoSafe, {{"Shell_exec", ToolRule::Deny}}), shell("ls"),
       ask("execute action"), flags(ex, true, true, true)},
      // 3. The hard guard, while enabled, asks whatever the grants and the mode say.
      {"hard guard beats bypass_all", mode(kBypassAll), guarded_shell("rm -rf /"),
       ask("hard guard: recursive delete of / or ~"), flags(ex, false, false, false)},
      {"hard guard beats an auto rule and every grant", rules(kAskAlways, {{"shell_exec", ToolRule::Auto}}),
       guarded_shell("rm -rf /"), ask("hard guard: recursive delete of / or ~"), flags(ex, false, false, false),
       false, {{"shell_exec", "rm -rf /"}}, {"shell_exec"}},
      {"hard guard beats an always-allow entry", always(kAutoSafe, {{"shell_exec", "rm -rf /"}}),
       guarded_shell("rm -rf /"), ask("hard guard: recursive delete of / or ~"), flags(ex, false, false, false)},
      {"hard guard beats a forced question", mode(kAutoSafe),
       [] { auto c = computer("control", P::Control, "sensitive window"); c.hard_guard = "elevated window"; return c; }(),
       ask("hard guard: elevated window"), flags(P::Control, false, false, false)},
      {"write outside the roots is hard-guarded", mode(kBypassAll), write("/etc", true),
       ask("hard guard: write outside the workspace roots: /etc/f"), flags(P::Write, false, false, false)},
      // 4. A forced question, with its text unchanged.
      {"forced question beats a run grant and bypass_all", mode(kBypassAll),
       computer("control", P::Control, "The target window belongs to a password manager"),
       ask("The target window belongs to a password manager"), flags(P::Control, false, false, false), false, {},
       {"computer.control"}},
      {"forced question reached with the hard guard off", guard_off(kAutoSafe),
       [] { auto c = guarded_shell("rm -rf /"); c.ask_reason = "forced"; return c; }(), ask("forced"),
       flags(ex, false, false, false)},
      {"forced question beats the outside question", mode(kAutoSafe),
       [] { auto c = read("/etc/passwd", true); c.ask_reason = "forced"; return c; }(), ask("forced"),
       flags(P::ReadOnly, true, true, false)},
      // 5. Outside the workspace roots, unless bypass_all.
      {"outside beats a session grant", mode(kAutoSafe), read("/etc/passwd", true),
       ask("path outside the workspace roots"), flags(P::ReadOnly, true, true, false), false,
       {{"fs_read", "/etc/passwd"}}},
      {"outside beats an auto rule in ask_always", rules(kAskAlways, {{"fs_read", ToolRule::Auto}}),
       read("/etc/passwd", true), ask("path outside the workspace roots"), flags(P::ReadOnly, true, true, false)},
      {"outside shell cwd", mode(kAutoSafe), [] { auto c = shell("ls"); c.outside_workspace = true; return c; }(),
       ask("path outside the workspace roots"), flags(ex, true, true, false)},
      {"bypass_all lets an outside call run", mode(kBypassAll), read("/etc/passwd", true),
       allow(AllowReason::Bypass)},
      {"bypass_all: a grant still answers first", mode(kBypassAll), read("/etc/passwd", true),
       allow(AllowReason::SessionGrant), {}, false, {{"fs_read", "/etc/passwd"}}},
      // 6. Session grants: the pair of tool and grant key.
      {"session grant", mode(kAskAlways), write("/ws/src"), allow(AllowReason::SessionGrant), {}, false,
       {{"fs_write", "/ws/src/"}}},
      {"session grant beats always-allow and run grants", always(kAutoSafe, {{"shell_exec", "ls"}}), shell("ls"),
       allow(AllowReason::SessionGrant), {}, false, {{"shell_exec", "ls"}}, {"shell_exec"}},
      {"session grant for another tool", mode(kAutoSafe), write("/ws/src"), ask("write action"),
       flags(P::Write, true, true, true), false, {{"fs_edit", "/ws/src/"}}},
      {"session grant for another key", mode(kAutoSafe), shell("ls -la"), ask("execute action"),
       flags(ex, true, true, true), false, {{"shell_exec", "ls"}}},
      {"session grant never covers a control call", mode(kAutoSafe), computer("control", P::Control),
       ask("computer control action"), flags(P::Control, false, false, true), false, {{"computer", "screen"}}},
      {"session grant needs a grant key", mode(kAutoSafe), fetch(std::nullopt), ask("network action"),
       flags(P::Network, true, false, true), false, {{"web_fetch", ""}}},
      {"session grant with the hard guard off ignores the guard reason", guard_off(kAutoSafe),
       guarded_shell("rm -rf /"), allow(AllowReason::SessionGrant), {}, false, {{"shell_exec", "rm -rf /"}}},
      {"session grant covers an unclassified call", mode(kAskAlways), unclassified(),
       allow(AllowReason::SessionGrant), {}, false, {{"plugin", "k"}}},
      // 7. Always-allow entries of the policy.
      {"always-allow entry", always(kAskAlways, {{"shell_exec", "ls -la"}}), shell("ls -la"),
       allow(AllowReason::AlwaysRule)},
      {"always-allow beats a run grant", always(kAutoSafe, {{"shell_exec", "ls"}}), shell("ls"),
       allow(AllowReason::AlwaysRule), {}, false, {}, {"shell_exec"}},
      {"always-allow compares keys byte for byte", always(kAutoSafe, {{"shell_exec", "ls -la"}}), shell("ls -la "),
       ask("execute action"), flags(ex, true, true, true)},
      {"always-allow compares tools byte for byte", always(kAutoSafe, {{"Shell_exec", "ls"}}), shell("ls"),
       ask("execute action"), flags(ex, true, true, true)},
      {"always-allow never covers a hard-guarded call", always(kAutoSafe, {{"shell_exec", "rm -rf /"}}, false),
       guarded_shell("rm -rf /"), ask("execute action"), flags(ex, false, false, false)},
      {"always-allow never covers a control call", always(kAutoSafe, {{"computer", "screen"}}),
       computer("control", P::Control), ask("computer control action"), flags(P::Control, false, false, true)},
      // 8. Run grants: the rule key, nothing else.
      {"run grant covers every shell call of the run", mode(kAskAlways), shell("make test"),
       allow(AllowReason::RunGrant), {}, false, {}, {"shell_exec"}},
      {"run grant covers a hard-guarded call with the guard off", guard_off(kAutoSafe), guarded_shell("rm -rf /"),
       allow(AllowReason::RunGrant), {}, false, {}, {"shell_exec"}},
      {"run grant with qualifier covers a control call", mode(kAutoSafe), computer("control", P::Control),
       allow(AllowReason::RunGrant), {}, false, {}, {"computer.control"}},
      {"run grant for the bare tool misses a qualified call", mode(kAutoSafe), computer("control", P::Control),
       ask("computer control action"), flags(P::Control, false, false, true), false, {}, {"computer"}},
      {"run grant needs no grant key", mode(kAutoSafe), fetch(std::nullopt), allow(AllowReason::RunGrant), {},
       false, {}, {"web_fetch"}},
      // 9. The mode decides the rest.
      {"ask_always: auto rule", rules(kAskAlways, {{"shell_exec", ToolRule::Auto}}), shell("ls"),
       allow(AllowReason::ToolRule)},
      {"ask_always: ask rule", rules(kAskAlways, {{"shell_exec", ToolRule::Ask}}), shell("ls"),
       ask("Ask every time"), flags(ex, true, true, true)},
      {"ask_always: inherit rule", rules(kAskAlways, {{"shell_exec", ToolRule::Inherit}}), shell("ls"),
       ask("Ask every time"), flags(ex, true, true, true)},
      {"ask_always: even a read-only call", mode(kAskAlways), read("/ws/a"), ask("Ask every time"),
       flags(P::ReadOnly, true, true, true)},
      {"bypass_all", mode(kBypassAll), shell("ls"), allow(AllowReason::Bypass)},
      {"bypass_all beats an ask rule", rules(kBypassAll, {{"shell_exec", ToolRule::Ask}}), shell("ls"),
       allow(AllowReason::Bypass)},
      {"bypass_all lets a control call run", mode(kBypassAll), computer("control", P::Control),
       allow(AllowReason::Bypass)},
      {"auto_safe: ask rule beats read-only", rules(kAutoSafe, {{"fs_read", ToolRule::Ask}}), read("/ws/a"),
       ask("tool `fs_read` is set to Ask"), flags(P::ReadOnly, true, true, true)},
      {"auto_safe: auto rule", rules(kAutoSafe, {{"shell_exec", ToolRule::Auto}}), shell("ls"),
       allow(AllowReason::ToolRule)},
      {"auto_safe: read-only", mode(kAutoSafe), read("/ws/a"), allow(AllowReason::Policy)},
      {"auto_safe: allowlisted host", allowlist({"example.com"}), fetch("docs.example.com"),
       allow(AllowReason::Policy)},
      {"auto_safe: host not on the list", allowlist({"example.com"}), fetch("example.org"), ask("network action"),
       flags(P::Network, true, true, true)},
      {"auto_safe: network without host", allowlist({"example.com"}), fetch(std::nullopt), ask("network action"),
       flags(P::Network, true, false, true)},
      {"auto_safe: host outside a network call does not count", allowlist({"example.com"}),
       [] { auto c = shell("curl example.com"); c.host = "example.com"; return c; }(), ask("execute action"),
       flags(ex, true, true, true)},
      {"auto_safe: write", mode(kAutoSafe), write("/ws"), ask("write action"), flags(P::Write, true, true, true)},
      {"auto_safe: execute", mode(kAutoSafe), shell("ls"), ask("execute action"), flags(ex, true, true, true)},
      {"auto_safe: unset class counts as execute", mode(kAutoSafe), unclassified(), ask("execute action"),
       flags(ex, true, true, true)},
      {"auto_safe: control", mode(kAutoSafe), computer("control", P::Control), ask("computer control action"),
       flags(P::Control, false, false, true)},
      {"auto_safe: hard guard off, no grants", guard_off(kAutoSafe), guarded_shell("rm -rf /"),
       ask("execute action"), flags(ex, false, false, false)},
  };
  for (const Row& row : rows) {
    // Adds the row's name to a failure message; without it a failure in the loop would point at
    // the same line for each row.
    SCOPED_TRACE(row.name);
    // A new latch for each row, so that an engaged one does not turn the following rows into
    // denials.
    ap::EStopLatch latch;
    if (row.latched) latch.latch_estop();
    // An EXPECT lets the loop go on after a mismatch, so one run reports all the rows whose
    // decision differs.
    EXPECT_EQ(ap::decide(row.policy, latch, row.session, row.run, row.call), row.expected);
    // Allow and Deny raise no request, so their rows leave the flags empty and the comparison is
    // skipped.
    if (std::holds_alternative<d::Ask>(row.expected)) {
      // Guards the dereference below. A row that expects an Ask but gives no flags fails here, and
      // the ASSERT ends the whole test, leaving later rows unchecked.
      ASSERT_TRUE(row.request.has_value());
      // request_flags sees the call and not the policy. That is why a guarded command expects
      // false, false, false even in rows where the policy has the guard off and the question comes
      // from the mode.
      EXPECT_EQ(ap::request_flags(row.call), *row.request);
    }
  }
}

// Under bypass_all with no grants the call would run, so the latch is the one thing that can
// explain the denial.
TEST(Decide, ReleasedLatchNoLongerDenies) {
  ap::EStopLatch latch;
  latch.latch_estop();
  EXPECT_EQ(ap::decide(mode(kBypassAll), latch, {}, {}, shell("ls")), deny("emergency stop"));
  latch.reset_estop_latch();
  // The same arguments now give Allow: decide reads the flag afresh on each call and remembers
  // nothing of the earlier denial.
  EXPECT_EQ(ap::decide(mode(kBypassAll), latch, {}, {}, shell("ls")), allow(AllowReason::Bypass));
}

TEST(ToolRuleFor, QualifiedKeyThenToolNameThenInherit) {
  // One entry for each path through the lookup: a qualified key that defers, a qualified key that
  // decides, the plain name both can fall back to, and a tool without qualified keys.
  const ApprovalPolicy policy = rules(kAutoSafe, {{"computer.control", ToolRule::Inherit},
                                                  {"computer.type", ToolRule::Ask},
                                                  {"computer", ToolRule::Auto},
                                                  {"fs_read", ToolRule::Deny}});
  // "computer.control" is found but says inherit, so the lookup goes on to "computer" and returns
  // its auto.
  EXPECT_EQ(ap::tool_rule_for(policy, computer("control", PermissionClass::Control)), ToolRule::Auto);
  // "computer.type" decides by itself; the auto under "computer" is not consulted.
  EXPECT_EQ(ap::tool_rule_for(policy, computer("type", PermissionClass::Control)), ToolRule::Ask);
  EXPECT_EQ(ap::tool_rule_for(policy, read("/a")), ToolRule::Deny);
  // No entry exists for "shell_exec", and a missing entry reads the same as an explicit inherit.
  EXPECT_EQ(ap::tool_rule_for(policy, shell("ls")), ToolRule::Inherit);
}

// Calls the matcher directly, so host and entry forms can be varied without a decision around
// them.
TEST(IsHostAllowlisted, NormalisesHostAndEntries) {
  struct Case {
    std::vector<std::string> entries;
    std::string_view host;
    bool allowed;
  };
  // Example: "DOCS.Example.com.." loses its dots and becomes "docs.example.com", and the entry "
  // *.Example.COM \t" becomes "example.com". The suffix fits and the character at 16 - 11 - 1 = 4
  // is a dot, so the host is allowed. Trailing dots are removed from the host and not from the
  // entry, so "example.com." as an entry matches neither spelling of the host. An entry may be a
  // single label: "com" covers "example.com".
  const Case cases[] = {
      {{"example.com"}, "example.com", true},
      {{"example.com"}, "a.b.example.com", true},
      {{"example.com"}, "badexample.com", false},
      {{"example.com"}, "example.com.evil.net", false},
      {{"  *.Example.COM \t"}, "DOCS.Example.com..", true},
      {{"*.*.example.com"}, "example.com", true},
      {{"example.com."}, "example.com", false},
      {{"example.com."}, "example.com.", false},
      {{"", "*.", "  ", "*.*."}, "example.com", false},
      {{"", "other.org", "example.com"}, "x.example.com", true},
      {{"ÉXAMPLE.com"}, "Éxample.com", true},  // only ASCII letters fold; "É" stays as it is
      {{"éxample.com"}, "Éxample.com", false},
      {{"\xE3\x80\x80"
        "example.com"},
       "example.com",
       true},  // Unicode white space is trimmed
      {{"example.com"}, "", false},
      {{"com"}, "example.com", true},
      {{}, "example.com", false},
  };
  for (const Case& c : cases) {
    // These cases have no name, so the entries and the host themselves identify a failing one.
    SCOPED_TRACE(testing::PrintToString(c.entries) + " " + std::string(c.host));
    EXPECT_EQ(ap::is_host_allowlisted(allowlist(c.entries), c.host), c.allowed);
  }
}

// Runs the three recording functions on the same call, which shows where their conditions part: a
// control call can hold a run grant but no standing one, and a forced question the reverse.
TEST(RecordingGrants, EachKindRefusesWhatItCanNeverCover) {
  using P = PermissionClass;
  struct Case {
    std::string name;
    ToolAssessment call;
    bool session;  // grant_session adds the pair
    bool run;      // grant_run adds the key
    bool always;   // add_always_allow appends the entry
  };
  // In the forced-question case the session and always-allow grants are stored, yet they would not
  // silence that same call, because decide returns the forced question before it looks at grants.
  // The fetch without host has no grant key, which the run grant does not need since it is stored
  // under the rule key.
  const Case cases[] = {
      {"shell command", shell("ls"), true, true, true},
      {"hard-guarded", guarded_shell("rm -rf /"), false, false, false},
      {"control call", computer("control", P::Control), false, true, false},
      {"forced question", computer("observe", P::ReadOnly, "forced"), true, false, true},
      {"no grant key", fetch(std::nullopt), false, true, false},
      {"outside the roots (run grant ignores it)", read("/etc/passwd", true), true, true, true},
      {"unset class", unclassified(), true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty sets and a fresh policy for each case, so the sizes below count what this one call
    // added.
    ap::SessionGrants session;
    ap::RunGrants run;
    ApprovalPolicy policy = mode(kAutoSafe);
    EXPECT_EQ(ap::grant_session(session, c.call), c.session);
    // The size is checked beside the return value, so a function that reports a refusal but
    // inserts anyway, or the opposite, is caught.
    EXPECT_EQ(session.size(), c.session ? 1u : 0u);
    EXPECT_EQ(ap::grant_run(run, c.call), c.run);
    EXPECT_EQ(run.size(), c.run ? 1u : 0u);
    EXPECT_EQ(ap::add_always_allow(policy, c.call), c.always);
    EXPECT_EQ(policy.always_allow.size(), c.always ? 1u : 0u);
    // Recording again adds nothing.
    EXPECT_FALSE(ap::grant_session(session, c.call));
    // A second attempt returns false for two different reasons: the key is already in the set, or
    // the call was refused the first time too.
    EXPECT_FALSE(ap::grant_run(run, c.call));
    EXPECT_FALSE(ap::add_always_allow(policy, c.call));
    // The size is checked again for the list alone: it is a vector and would take a duplicate,
    // which a set cannot hold.
    EXPECT_EQ(policy.always_allow.size(), c.always ? 1u : 0u);
  }
}

// What each answer records is what the next decision finds: the grant kinds agree with their lookups.
TEST(RecordingGrants, RecordedGrantsAllowTheNextCall) {
  // Stays released throughout, so the first check of decide does not hide the grants.
  ap::EStopLatch latch;
  // In ask_always with no rules set, these calls are asked about unless a grant covers them, so
  // each Allow below must come from the recorded grant.
  const ApprovalPolicy ask_always = mode(kAskAlways);

  ap::SessionGrants session;
  // ASSERT is used for the recording steps because the decisions after them mean nothing if the
  // grant was not stored.
  ASSERT_TRUE(ap::grant_session(session, write("/ws/src")));
  EXPECT_EQ(ap::decide(ask_always, latch, session, {}, write("/ws/src")), allow(AllowReason::SessionGrant));
  // The stored key is "/ws/src/" and this call's is "/ws/doc/". A session grant compares whole
  // keys, so a sibling directory is still asked about.
  EXPECT_EQ(ap::decide(ask_always, latch, session, {}, write("/ws/doc")), ask("Ask every time"));

  // A copy, so the entry added here does not reach ask_always, which is used again for the run
  // grant.
  ApprovalPolicy policy = ask_always;
  ASSERT_TRUE(ap::add_always_allow(policy, shell("cargo build")));
  EXPECT_THAT(policy.always_allow, testing::ElementsAre(AlwaysAllow{"shell_exec", "cargo build"}));
  EXPECT_EQ(ap::decide(policy, latch, {}, {}, shell("cargo build")), allow(AllowReason::AlwaysRule));
  // "cargo test" shares a first word with the stored "cargo build", but the whole command is
  // compared, so the mode's question remains.
  EXPECT_EQ(ap::decide(policy, latch, {}, {}, shell("cargo test")), ask("Ask every time"));

  ap::RunGrants run;
  ASSERT_TRUE(ap::grant_run(run, computer("control", PermissionClass::Control)));
  // The qualifier is part of the stored key. With a bare "computer" the grant would not be found
  // for the qualified call below.
  EXPECT_THAT(run, testing::ElementsAre("computer.control"));
  EXPECT_EQ(ap::decide(ask_always, latch, {}, run, computer("control", PermissionClass::Control)),
            allow(AllowReason::RunGrant));
  // This call's key is "computer.type", so a run grant given for one qualifier does not extend to
  // another of the same tool.
  EXPECT_EQ(ap::decide(ask_always, latch, {}, run, computer("type", PermissionClass::Control)),
            ask("Ask every time"));
}

// Starts from a list that already holds a duplicate, to show that adding neither reorders nor
// cleans up what is there.
TEST(RecordingGrants, AlwaysAllowAppendsAtTheEnd) {
  ApprovalPolicy policy = always(kAutoSafe, {{"fs_read", "/a"}, {"fs_read", "/a"}});  // duplicates kept
  EXPECT_TRUE(ap::add_always_allow(policy, shell("ls")));
  // An equal entry is present, so the policy counts as unchanged and the function returns false.
  EXPECT_FALSE(ap::add_always_allow(policy, read("/a")));
  // ElementsAre checks order and length together: both old entries first, the new one last, and
  // nothing from the refused second call.
  EXPECT_THAT(policy.always_allow,
              testing::ElementsAre(AlwaysAllow{"fs_read", "/a"}, AlwaysAllow{"fs_read", "/a"},
                                   AlwaysAllow{"shell_exec", "ls"}));
}

TEST(AllowReason, NamesInOrder) {
  std::vector<std::string_view> names;
  // The list is written by hand, so a new enumerator has to be added both here and to the expected
  // names; the loop would not notice it by itself.
  for (AllowReason r :
       {AllowReason::Policy, AllowReason::ToolRule, AllowReason::SessionGrant, AllowReason::RunGrant,
        AllowReason::AlwaysRule, AllowReason::Bypass, AllowReason::User})
    names.push_back(ap::allow_reason_name(r));
  EXPECT_THAT(names, testing::ElementsAre("Policy", "ToolRule", "SessionGrant", "RunGrant", "AlwaysRule",
                                          "Bypass", "User"));
}

}  // namespace
