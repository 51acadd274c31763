/*
 * Runs JSON texts through the codecs of the approval policy and its standing permissions, pinning
 * what is accepted, how it is written back and how failures are worded. The cases are tables whose
 * rows hold an input, an outcome and a third text. The outcome is "ok " plus the written record,
 * or an error with its position; the third text, where filled, words the same failure without a
 * position. Loops pass the rows to expect_reads, and the policy helper builds outcomes that differ
 * from the defaults only in mode and rules.
 */
#include "records/approval_policy.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/settings_test_support.h"

using tolvar::records::AlwaysAllow;
using tolvar::records::ApprovalPolicy;
using tolvar::records::GlobalMode;
using tolvar::records::ToolRule;
using tolvar::testing::expect_reads;
using tolvar::testing::ReadCase;
namespace json = tolvar::base::json;

namespace {

// A written policy with the given mode and per_tool object and the other members at their defaults.
std::string policy(std::string_view global, std::string_view per_tool = "{}") {
  // The pieces are joined in the order json_record lists the members, which is the order they are
  // written in. The per_tool text is pasted as it stands, so a caller must give its keys already
  // in ascending byte order, whatever order the input used.
  return R"(ok {"global":")" + std::string(global) + R"(","per_tool":)" + std::string(per_tool) +
         R"(,"allowlisted_domains":[],"hard_guard_enabled":true,"always_allow":[]})";
}

}  // namespace

// A record may come as an object or as an array in member order, and in both forms the members
// after the mode fall back to their defaults. Unknown object members are ignored, but a surplus
// array element is an error.
TEST(ApprovalPolicy, OnlyTheModeIsRequired) {
  // Positions count bytes from 1. The object without a mode fails at its closing brace, byte 84,
  // because only there is it known that the member is missing. In the six-element array the five
  // members end at byte 28 and the surplus null starts at byte 30, which is the column reported.
  const ReadCase cases[] = {
      {R"({"global":"auto_safe"})", policy("auto_safe"), ""},
      {R"(["auto_safe"])", policy("auto_safe"), ""},
      {R"({"global":"auto_safe","notes":"mine"})", policy("auto_safe"), ""},
      {R"({"per_tool":{},"allowlisted_domains":[],"hard_guard_enabled":true,"always_allow":[]})",
       "missing field `global` at line 1 column 84", ""},
      {"[]", "invalid length 0, expected struct ApprovalPolicy with 5 elements at line 1 column 2", ""},
      {R"(["ask_always",{},[],false,[],null])", "trailing characters at line 1 column 30",
       "invalid length 6, expected fewer elements in array"},
      {R"(["ask_always",{"fs_read":"auto"},["*.Example.COM"],false,[{"tool":"fs_write","key":"/w/a"}]])",
       R"(ok {"global":"ask_always","per_tool":{"fs_read":"auto"},"allowlisted_domains":["*.Example.COM"],)"
       R"("hard_guard_enabled":false,"always_allow":[{"tool":"fs_write","key":"/w/a"}]})",
       ""},
      {"null", "invalid type: null, expected struct ApprovalPolicy at line 1 column 4", ""},
      {R"("auto_safe")",
       "invalid type: string \"auto_safe\", expected struct ApprovalPolicy at line 1 column 11", ""},
  };
  for (const ReadCase& c : cases) {
    // The trace adds the input to a failure message, which would otherwise point into the shared
    // helper and not tell which row failed.
    SCOPED_TRACE(c.input);
    expect_reads<ApprovalPolicy>(c);
  }
}

// An enumerator is accepted as its name or as an object with that name as the only key and null as
// its value. Names are case sensitive, and the object form is written back as the plain string.
TEST(ApprovalPolicy, ModesAndRulesAreEnumerations) {
  // The two failing values around null differ in position: {"bypass_all":true} is rejected at byte
  // 28, the end of true, while a bare null for the mode is rejected at byte 11, where it starts.
  // The last row gives computer.control before computer and expects them swapped, as the shorter
  // key sorts first.
  const ReadCase cases[] = {
      {R"({"global":{"bypass_all":null}})", policy("bypass_all"), ""},
      {R"({"global":{"bypass_all":true}})", "invalid type: boolean `true`, expected unit at line 1 column 28",
       ""},
      {R"({"global":"Auto_Safe"})",
       "unknown variant `Auto_Safe`, expected one of `ask_always`, `auto_safe`, `bypass_all` at line 1 "
       "column 21",
       ""},
      {R"({"global":null})", "expected value at line 1 column 11",
       "invalid type: null, expected string or map"},
      {R"({"global":"auto_safe","per_tool":{"fs_read":"Auto"}})",
       "unknown variant `Auto`, expected one of `inherit`, `ask`, `auto`, `deny` at line 1 column 50", ""},
      {R"({"global":"auto_safe","per_tool":{"computer.control":{"ask":null},"computer":"inherit"}})",
       policy("auto_safe", R"({"computer":"inherit","computer.control":"ask"})"), ""},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.input);
    expect_reads<ApprovalPolicy>(c);
  }
  // The names are tied to the enumerators by position in json_enum, so reordering either list
  // alone would change the meaning of stored settings; writing the values out catches that.
  EXPECT_EQ(json::to_json(
                std::vector<GlobalMode>{GlobalMode::AskAlways, GlobalMode::AutoSafe, GlobalMode::BypassAll}),
            R"(["ask_always","auto_safe","bypass_all"])");
  EXPECT_EQ(
      json::to_json(std::vector<ToolRule>{ToolRule::Inherit, ToolRule::Ask, ToolRule::Auto, ToolRule::Deny}),
      R"(["inherit","ask","auto","deny"])");
}

TEST(ApprovalPolicy, PerToolKeysAreKeptExactlyInByteOrder) {
  // In the second table row the leading space (0x20) sorts before S (0x53), which sorts before the
  // lower-case letters. Since " fs_read" and "fs_read" are different keys, both rules survive. A
  // null map is an error and does not stand for the default; only leaving the member out does.
  const ReadCase cases[] = {
      {R"({"global":"auto_safe","per_tool":{"web_fetch":"deny","computer.control":"ask","fs_write":"auto"}})",
       policy("auto_safe", R"({"computer.control":"ask","fs_write":"auto","web_fetch":"deny"})"), ""},
      // Upper case before lower case, a prefix before its extensions, nothing trimmed or folded.
      {R"({"global":"auto_safe","per_tool":{"fs_read":"ask","computer":"deny","Shell_Exec":"auto"," fs_read":"ask","computer.observe":"auto"}})",
       policy(
           "auto_safe",
           R"({" fs_read":"ask","Shell_Exec":"auto","computer":"deny","computer.observe":"auto","fs_read":"ask"})"),
       ""},
      // A repeated member in stored text: the later rule wins.
      {R"({"global":"auto_safe","per_tool":{"shell_exec":"deny","shell_exec":"auto"}})",
       policy("auto_safe", R"({"shell_exec":"auto"})"), ""},
      {R"({"global":"auto_safe","per_tool":null})", "invalid type: null, expected a map at line 1 column 37",
       ""},
      {R"({"global":"auto_safe","per_tool":[]})",
       "invalid type: sequence, expected a map at line 1 column 33", ""},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.input);
    expect_reads<ApprovalPolicy>(c);
  }
}

TEST(ApprovalPolicy, ListsAndTheHardGuardSwitch) {
  // Host names keep their case and trailing space, as "*.GitHub.com " shows. The two equal
  // permissions arrive once as an object and once as an array, and both are written as objects
  // with tool before key.
  const ReadCase cases[] = {
      {R"({"global":"ask_always","hard_guard_enabled":false})",
       R"(ok {"global":"ask_always","per_tool":{},"allowlisted_domains":[],"hard_guard_enabled":false,"always_allow":[]})",
       ""},
      {R"({"global":"ask_always","hard_guard_enabled":null})",
       "invalid type: null, expected a boolean at line 1 column 48", ""},
      {R"({"global":"auto_safe","allowlisted_domains":["*.GitHub.com ","docs.rs"]})",
       R"(ok {"global":"auto_safe","per_tool":{},"allowlisted_domains":["*.GitHub.com ","docs.rs"],"hard_guard_enabled":true,"always_allow":[]})",
       ""},
      {R"({"global":"auto_safe","allowlisted_domains":null})",
       "invalid type: null, expected a sequence at line 1 column 48", ""},
      // Equal standing permissions are all kept, in their order.
      {R"({"global":"auto_safe","always_allow":[{"tool":"fs_write","key":"/a"},["fs_write","/a"],{"key":"/b","tool":"fs_edit"}]})",
       R"(ok {"global":"auto_safe","per_tool":{},"allowlisted_domains":[],"hard_guard_enabled":true,)"
       R"("always_allow":[{"tool":"fs_write","key":"/a"},{"tool":"fs_write","key":"/a"},{"tool":"fs_edit","key":"/b"}]})",
       ""},
      {R"({"global":"auto_safe","always_allow":[{"tool":"fs_write"}]})",
       "missing field `key` at line 1 column 57", ""},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.input);
    expect_reads<ApprovalPolicy>(c);
  }
}

// Neither member has a default, so when both are absent the error names tool, the first in member
// order. The array form needs exactly two strings: one element gives length 1 against 2, and a
// third is reported at byte 10, where it begins.
TEST(AlwaysAllow, BothMembersAreRequiredStrings) {
  const ReadCase cases[] = {
      {R"({"key":"/w/a","tool":"fs_write"})", R"(ok {"tool":"fs_write","key":"/w/a"})", ""},
      {R"(["fs_write","/w/a"])", R"(ok {"tool":"fs_write","key":"/w/a"})", ""},
      {R"({"tool":"fs_write"})", "missing field `key` at line 1 column 19", ""},
      {R"({"key":"/w/a"})", "missing field `tool` at line 1 column 14", ""},
      {"{}", "missing field `tool` at line 1 column 2", ""},
      {R"(["fs_write"])", "invalid length 1, expected struct AlwaysAllow with 2 elements at line 1 column 12",
       ""},
      {"[]", "invalid length 0, expected struct AlwaysAllow with 2 elements at line 1 column 2", ""},
      {R"(["a","b","c"])", "trailing characters at line 1 column 10",
       "invalid length 3, expected fewer elements in array"},
      {R"({"tool":"fs_write","key":null})", "invalid type: null, expected a string at line 1 column 29", ""},
      {R"("fs_write")", "invalid type: string \"fs_write\", expected struct AlwaysAllow at line 1 column 10",
       ""},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.input);
    expect_reads<AlwaysAllow>(c);
  }
}
