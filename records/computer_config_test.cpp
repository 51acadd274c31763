/*
 * Checks how the computer and shell settings are read from JSON and written back. Each case pairs
 * an input with the expected outcome: "ok " and the whole record as JSON, or the exact error text
 * with its position. The computer expectations are assembled from one default head and one pattern
 * list, with single members swapped, so a case shows just what differs from the defaults. The
 * third text of a case is filled only for a repeated key and for an array with too many elements.
 */
#include "records/computer_config.h"

#include <string>

#include <gtest/gtest.h>

#include "records/shell_config.h"
#include "testing/settings_test_support.h"

using tolvar::records::ComputerConfig;
using tolvar::records::ShellConfig;
using tolvar::testing::expect_reads;
using tolvar::testing::ReadCase;

namespace {

// Compared as text with the written defaults, so the order and spelling must match
// default_sensitive_windows(). Adjacent literals join with nothing between them, which is why each
// line but the last ends in a comma inside the quotes.
const std::string kPatterns =
    R"(["keepass","1password","bitwarden","lastpass","dashlane","enpass","proton pass","password manager",)"
    R"("credential","user account control","consent.exe","polkit","authentication required","gnome-keyring",)"
    R"("seahorse","kwallet","tolvar agent"])";

// The default ComputerConfig as written, with the members before and after `sensitive_windows`.
std::string computer(std::string_view head, std::string_view patterns = kPatterns) {
  // The comma before sensitive_windows is added here, so a head must hold at least one member and
  // end without a comma.
  return "ok {" + std::string(head) + R"(,"sensitive_windows":)" + std::string(patterns) + "}";
}
const std::string kDefaultHead =
    R"("enabled":true,"step_mode":true,"settle_ms":600,"max_long_edge":1280,"jpeg_quality":80,"png":false,)"
    R"("monitor":0,"confirm_each_action":false,"takeover_guard":true,"takeover_px":8)";

// Replaces the first occurrence of `from`. If it is absent, find gives npos and replace throws
// std::out_of_range, so a mistyped member fails the test instead of quietly testing the defaults.
// The head is taken by value, which leaves kDefaultHead intact for the next case.
std::string with(std::string head, std::string_view from, std::string_view to) {
  return head.replace(head.find(from), from.size(), to);
}

}  // namespace

TEST(ComputerConfig, DefaultsAreTheDocumentedValues) {
  const ComputerConfig defaults = tolvar::records::default_computer_config();
  // substr(3) drops the leading "ok ", leaving the bare JSON that to_json writes.
  EXPECT_EQ(tolvar::base::json::to_json(defaults), computer(kDefaultHead).substr(3));
  EXPECT_EQ(defaults.sensitive_windows.size(), 17u);
  EXPECT_EQ(defaults, ComputerConfig{});
}

// Array elements fill the members in the order json_record lists them: "[false]" sets only
// `enabled`, and the eleven-element case sets every member. An unknown key is skipped with its
// whole value, so the `png` nested inside "unknown" does not reach the record.
TEST(ComputerConfig, EveryMemberTakesItsDefaultWhenMissing) {
  const ReadCase cases[] = {
      {"{}", computer(kDefaultHead), ""},
      {"[]", computer(kDefaultHead), ""},
      {R"({"png":true})", computer(with(kDefaultHead, R"("png":false)", R"("png":true)")), ""},
      {"[false]", computer(with(kDefaultHead, R"("enabled":true)", R"("enabled":false)")), ""},
      {R"([true,false,0,0,30,true,2,true,false,0,["a"]])",
       R"(ok {"enabled":true,"step_mode":false,"settle_ms":0,"max_long_edge":0,"jpeg_quality":30,"png":true,)"
       R"("monitor":2,"confirm_each_action":true,"takeover_guard":false,"takeover_px":0,"sensitive_windows":["a"]})",
       ""},
      // A given list replaces the default one; the empty list stays empty.
      {R"({"sensitive_windows":[]})", computer(kDefaultHead, "[]"), ""},
      {R"({"sensitive_windows":["My Bank","",  "x"]})", computer(kDefaultHead, R"(["My Bank","","x"])"), ""},
      {R"({"unknown":{"png":true},"png":false})", computer(kDefaultHead), ""},
  };
  for (const ReadCase& c : cases) {
    // All cases share one checking line, so the trace names the input that failed.
    SCOPED_TRACE(c.input);
    expect_reads<ComputerConfig>(c);
  }
}

// The bounds are those of the integer type: 255 fits jpeg_quality and 256 does not. A number
// written with a fraction or an exponent counts as floating point even when whole, so 1e0 is
// refused for `monitor`. The reported column is that of the value's last character: in
// {"jpeg_quality":256} the digits take columns 17 to 19, and the error names 19.
TEST(ComputerConfig, IntegersAreCheckedAgainstTheirWidthOnly) {
  const ReadCase cases[] = {
      // Values outside what the tool uses are kept as read.
      {R"({"jpeg_quality":10})", computer(with(kDefaultHead, R"("jpeg_quality":80)", R"("jpeg_quality":10)")),
       ""},
      {R"({"jpeg_quality":255})",
       computer(with(kDefaultHead, R"("jpeg_quality":80)", R"("jpeg_quality":255)")), ""},
      {R"({"jpeg_quality":256})", "invalid value: integer `256`, expected u8 at line 1 column 19", ""},
      {R"({"settle_ms":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 16", ""},
      {R"({"settle_ms":18446744073709551615})",
       computer(with(kDefaultHead, R"("settle_ms":600)", R"("settle_ms":18446744073709551615)")), ""},
      {R"({"monitor":-1})", "invalid value: integer `-1`, expected usize at line 1 column 13", ""},
      {R"({"monitor":18446744073709551615})",
       computer(with(kDefaultHead, R"("monitor":0)", R"("monitor":18446744073709551615)")), ""},
      // Beyond 64 bits a number is no longer an integer.
      {R"({"monitor":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected usize at line 1 column 31", ""},
      {R"({"monitor":1e0})", "invalid type: floating point `1.0`, expected usize at line 1 column 14", ""},
      {R"({"monitor":"0"})", "invalid type: string \"0\", expected usize at line 1 column 14", ""},
      {R"({"max_long_edge":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 27", ""},
      {R"({"takeover_px":-8})", "invalid value: integer `-8`, expected u32 at line 1 column 17", ""},
      {R"({"enabled":1})", "invalid type: integer `1`, expected a boolean at line 1 column 12", ""},
      {R"({"png":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 13", ""},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.input);
    expect_reads<ComputerConfig>(c);
  }
}

// A default stands in for a missing key only; an explicit null for sensitive_windows is an error.
// A repeated key is reported at the end of its second occurrence, column 17, before the second
// value is read; the third text there has `png` false, the later of the two values. The
// twelve-element array is one longer than the record, and its error points at column 48, where the
// extra null begins.
TEST(ComputerConfig, RefusesNullAndOtherShapes) {
  const ReadCase cases[] = {
      {"null", "invalid type: null, expected struct ComputerConfig at line 1 column 4", ""},
      {"false", "invalid type: boolean `false`, expected struct ComputerConfig at line 1 column 5", ""},
      {R"({"sensitive_windows":null})", "invalid type: null, expected a sequence at line 1 column 25", ""},
      {R"({"sensitive_windows":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 27",
       ""},
      {R"({"sensitive_windows":"keepass"})",
       "invalid type: string \"keepass\", expected a sequence at line 1 column 30", ""},
      {R"({"png":true,"png":false})", "duplicate field `png` at line 1 column 17", computer(kDefaultHead)},
      {R"([true,true,600,1280,80,false,0,false,true,8,[],null])", "trailing characters at line 1 column 48",
       "invalid length 12, expected fewer elements in array"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.input);
    expect_reads<ComputerConfig>(c);
  }
}

// ShellConfig follows the same reading rules, but its default_cwd may be null, which equals
// leaving it out. Values are not checked against each other: a max_timeout_s of 0 stands beside a
// default_timeout_s of 60. Spaces around a path are kept.
TEST(ShellConfig, EveryMemberTakesItsDefaultWhenMissing) {
  const std::string kDefaults =
      R"(ok {"enabled":true,"default_timeout_s":60,"max_timeout_s":600,"output_cap_bytes":65536,"default_cwd":null})";
  // The same text serves the written defaults and the read cases, so the two cannot drift apart
  // unnoticed.
  EXPECT_EQ("ok " + tolvar::base::json::to_json(ShellConfig{}), kDefaults);
  const ReadCase cases[] = {
      {"{}", kDefaults, ""},
      {"[]", kDefaults, ""},
      {"[true,30]",
       R"(ok {"enabled":true,"default_timeout_s":30,"max_timeout_s":600,"output_cap_bytes":65536,"default_cwd":null})",
       ""},
      {R"({"max_timeout_s":0,"output_cap_bytes":0})",
       R"(ok {"enabled":true,"default_timeout_s":60,"max_timeout_s":0,"output_cap_bytes":0,"default_cwd":null})",
       ""},
      {R"({"default_cwd":" C:\\work ","max_timeout_s":100000})",
       R"(ok {"enabled":true,"default_timeout_s":60,"max_timeout_s":100000,"output_cap_bytes":65536,)"
       R"("default_cwd":" C:\\work "})",
       ""},
      {R"([false,1,2,3,"/tmp"])",
       R"(ok {"enabled":false,"default_timeout_s":1,"max_timeout_s":2,"output_cap_bytes":3,"default_cwd":"/tmp"})",
       ""},
      {R"({"default_cwd":null})", kDefaults, ""},
      {R"({"output_cap_bytes":-1})", "invalid value: integer `-1`, expected usize at line 1 column 22", ""},
      {R"({"output_cap_bytes":1e3})",
       "invalid type: floating point `1000.0`, expected usize at line 1 column 23", ""},
      {R"({"default_timeout_s":-60})", "invalid value: integer `-60`, expected u64 at line 1 column 24", ""},
      {R"({"default_timeout_s":60.5})",
       "invalid type: floating point `60.5`, expected u64 at line 1 column 25", ""},
      {R"({"default_cwd":5})", "invalid type: integer `5`, expected a string at line 1 column 16", ""},
      {"null", "invalid type: null, expected struct ShellConfig at line 1 column 4", ""},
      {R"([true,60,600,65536,null,null])", "trailing characters at line 1 column 25",
       "invalid length 6, expected fewer elements in array"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.input);
    expect_reads<ShellConfig>(c);
  }
}
