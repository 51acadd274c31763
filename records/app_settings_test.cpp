/*
 * Checks how settings are written, read back and refused, mostly through tables of JSON inputs
 * with their exact results. The string constants come first and are spliced into inputs and
 * expected outputs, so a change to a default or to the field order shows up in many cases at once.
 * Most tables run every input through two readers, one for stored text and one for command
 * arguments, whose failures differ in position and sometimes in wording. The last tests cover the
 * save_settings argument and the workspace folder derived from $HOME.
 */
#include "records/app_settings.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "testing/matchers.h"
#include "testing/settings_test_support.h"

namespace json = tolvar::base::json;
using tolvar::records::AppSettings;
using tolvar::records::ProviderId;
using tolvar::records::ProviderSettings;
using tolvar::testing::expect_reads;
using tolvar::testing::HasError;
using tolvar::testing::IsOkAndHolds;
using tolvar::testing::ReadCase;

namespace {

// The sections that take their defaults when missing, as they must be written.
const std::string kDefaultComputer =
    R"({"enabled":true,"step_mode":true,"settle_ms":600,"max_long_edge":1280,"jpeg_quality":80,"png":false,)"
    R"("monitor":0,"confirm_each_action":false,"takeover_guard":true,"takeover_px":8,"sensitive_windows":)"
    R"(["keepass","1password","bitwarden","lastpass","dashlane","enpass","proton pass","password manager",)"
    R"("credential","user account control","consent.exe","polkit","authentication required","gnome-keyring",)"
    R"("seahorse","kwallet","tolvar agent"]})";
const std::string kDefaultShell =
    R"({"enabled":true,"default_timeout_s":60,"max_timeout_s":600,"output_cap_bytes":65536,"default_cwd":null})";
// Starts at the computer key and ends with the closing brace, so it completes kRequiredOut, which
// stops after a comma. It must stay below the two constants it joins: strings in one source file
// are initialized in order of definition, and an earlier place would read them before they are
// built.
const std::string kDefaultTail = R"("computer":)" + kDefaultComputer + R"(,"shell":)" + kDefaultShell +
                                 R"(,"estop_hotkey":"Ctrl+Alt+Shift+X"})";

// The seven required members, smallest values; cases append to it before the closing brace.
const std::string kRequired =
    R"({"providers":{},"approvals":{"global":"auto_safe"},"budgets":[],"fallback":{"chain":[]},)"
    R"("workspace_roots":["/w"],"max_steps":50,"max_tokens":4096)";
// kRequired read and written back, up to the defaulted sections.
const std::string kRequiredOut =
    R"(ok {"providers":{},"approvals":{"global":"auto_safe","per_tool":{},"allowlisted_domains":[],)"
    R"("hard_guard_enabled":true,"always_allow":[]},"budgets":[],"fallback":{"chain":[],"downgrade_on_soft":true,)"
    R"("fallback_on_error":true,"openrouter_server_fallback":true,"openrouter_cheapest":false,)"
    R"("deny_data_collection":false,"next_on_moderation":true},"workspace_roots":["/w"],"max_steps":50,)"
    R"("max_tokens":4096,)";

// Binary mode and the stream-buffer iterators keep every byte, white space included, as an exact
// comparison needs. A file that cannot be opened gives an empty string instead of an error, so the
// caller has to check for that.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string golden_path() {
  // This file's folder, so the test also runs outside CTest.
  return (std::filesystem::path(__FILE__).parent_path() / "testdata" / "default_app_settings.json").string();
}

}  // namespace

// The golden file holds the exact stored text of the defaults for the root /home/user/TolvarAgent.
TEST(AppSettings, DefaultsMatchTheGoldenTextAndReadBack) {
  const std::string golden = read_file(golden_path());
  // Stops here with the path when the golden file is missing or empty; otherwise the comparisons
  // below would fail with a misleading difference.
  ASSERT_FALSE(golden.empty()) << golden_path();
  const AppSettings defaults = AppSettings::defaults("/home/user/TolvarAgent");

  // The comparison is byte for byte, so even a newline added at the end of the golden file breaks
  // it. An intended change to a default or to the order of fields needs the golden file updated
  // with it.
  EXPECT_EQ(tolvar::records::write_app_settings(defaults), golden);
  EXPECT_THAT(tolvar::records::parse_app_settings(golden), IsOkAndHolds(defaults));
  // The golden text becomes the value of the settings key, which gives the same defaults to the
  // argument reader and checks it against the stored-text reader's result.
  auto args = json::parse(R"({"settings":)" + golden + "}");
  ASSERT_TRUE(args);
  EXPECT_THAT(tolvar::records::read_settings_arg(*args), IsOkAndHolds(defaults));
}

TEST(AppSettings, DefaultsHoldTheGivenRootOnly) {
  const AppSettings defaults = AppSettings::defaults("C:\\Users\\é\\TolvarAgent");
  // The root is kept as plain text: backslashes and the non-ASCII letter come back unchanged, with
  // no conversion to this platform's path form.
  EXPECT_EQ(defaults.workspace_roots, std::vector<std::string>{"C:\\Users\\é\\TolvarAgent"});
  // Each call builds its own lists: changing one default record leaves the next untouched.
  AppSettings changed = AppSettings::defaults("/r");
  changed.computer.sensitive_windows.clear();
  changed.budgets.clear();
  // The 17 entries are those listed in kDefaultComputer above; adding a default sensitive window
  // means changing both places and the golden file.
  EXPECT_EQ(AppSettings::defaults("/r").computer.sensitive_windows.size(), 17u);
  EXPECT_EQ(AppSettings::defaults("/r").budgets.size(), 5u);
  EXPECT_EQ(tolvar::records::default_estop_hotkey(), "Ctrl+Alt+Shift+X");
}

TEST(AppSettings, ReadsObjectsWithTheirDefaultsAndFailures) {
  // Each case holds the input, the result of reading it as stored text, and the result as a
  // command argument; an empty third member means the same result without the position. Columns
  // count from 1. kRequired is 145 characters long, so an appended ,"estop_hotkey":null ends at
  // column 165, where the wrong type is reported. The repeated max_steps is refused at column 157,
  // the closing quote of its key, before its value is read. A bad value is reported as soon as it
  // is met, so {"max_steps":-1} complains about the integer and not about the missing providers.
  const ReadCase cases[] = {
      // computer, shell and estop_hotkey take their defaults when missing, as empty objects or arrays.
      {kRequired + "}", kRequiredOut + kDefaultTail, ""},
      {kRequired + R"(,"computer":{},"shell":{}})", kRequiredOut + kDefaultTail, ""},
      {kRequired + R"(,"computer":[],"shell":[]})", kRequiredOut + kDefaultTail, ""},
      // A default applies only to a missing key.
      {kRequired + R"(,"estop_hotkey":null})", "invalid type: null, expected a string at line 1 column 165",
       ""},
      {kRequired + R"(,"shell":null})",
       "invalid type: null, expected struct ShellConfig at line 1 column 158", ""},
      {kRequired + R"(,"computer":null})",
       "invalid type: null, expected struct ComputerConfig at line 1 column 161", ""},
      {kRequired + R"(,"estop_hotkey":"F12"})",
       kRequiredOut + R"("computer":)" + kDefaultComputer + R"(,"shell":)" + kDefaultShell +
           R"(,"estop_hotkey":"F12"})",
       ""},
      // Keys in any order and unknown keys read the same.
      {R"({"notes":{"a":[1,2,{"b":null}]},"max_tokens":4096,"max_steps":50,"workspace_roots":["/w"],)"
       R"("fallback":{"chain":[]},"budgets":[],"approvals":{"global":"auto_safe"},"providers":{}})",
       kRequiredOut + kDefaultTail, ""},
      // The first missing required field in declaration order is reported, at the closing brace.
      {R"({"providers":{},"approvals":{"global":"auto_safe"},"fallback":{"chain":[]},"workspace_roots":[],)"
       R"("max_tokens":1})",
       "missing field `budgets` at line 1 column 111", ""},
      {"{}", "missing field `providers` at line 1 column 2", ""},
      {"{\n  \"providers\": {}\n}", "missing field `approvals` at line 3 column 1", ""},
      // Integer widths.
      {R"({"providers":{},"approvals":{"global":"auto_safe"},"budgets":[],"fallback":{"chain":[]},)"
       R"("workspace_roots":[],"max_steps":4294967295,"max_tokens":0})",
       R"(ok {"providers":{},"approvals":{"global":"auto_safe","per_tool":{},"allowlisted_domains":[],)"
       R"("hard_guard_enabled":true,"always_allow":[]},"budgets":[],"fallback":{"chain":[],"downgrade_on_soft":true,)"
       R"("fallback_on_error":true,"openrouter_server_fallback":true,"openrouter_cheapest":false,)"
       R"("deny_data_collection":false,"next_on_moderation":true},"workspace_roots":[],"max_steps":4294967295,)"
       R"("max_tokens":0,)" +
           kDefaultTail,
       ""},
      {R"({"max_steps":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 23",
       ""},
      {R"({"max_steps":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 15", ""},
      {R"({"max_tokens":50.0})", "invalid type: floating point `50.0`, expected u32 at line 1 column 18", ""},
      {R"({"workspace_roots":"/w"})", "invalid type: string \"/w\", expected a sequence at line 1 column 23",
       ""},
      {R"({"workspace_roots":[1]})", "invalid type: integer `1`, expected a string at line 1 column 21", ""},
      // A field given twice: stored text refuses it, a command argument keeps the last value.
      {kRequired + R"(,"max_steps":7})", "duplicate field `max_steps` at line 1 column 157",
       kRequiredOut.substr(0, kRequiredOut.find(R"("max_steps":50)")) +
           R"("max_steps":7,"max_tokens":4096,)" + kDefaultTail},
      // Not a record.
      {"null", "invalid type: null, expected struct AppSettings at line 1 column 4", ""},
      {"\"x\"", "invalid type: string \"x\", expected struct AppSettings at line 1 column 3", ""},
      {"7", "invalid type: integer `7`, expected struct AppSettings at line 1 column 1", ""},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.input);
    expect_reads<AppSettings>(c);
  }
}

// A record may also be given as an array, whose values are matched to fields by their place in
// json_record. The last three fields have defaults, so seven values are enough. Inserting or
// reordering a field there changes the meaning of every array here and the count of 10 in the
// messages.
TEST(AppSettings, ReadsArraysOfSevenToTenFields) {
  // Left without its closing bracket so that cases can append further values. It is 57 characters
  // long, which puts the surplus 1 after ,[],[],"F1", at column 70.
  const std::string seven = R"([{},{"global":"auto_safe"},[],{"chain":[]},["/w"],50,4096)";
  // In the png case, 11 is the length of "png":false, and the replacement is made on a copy so
  // that the shared constant stays intact. With too many values the two readers differ: stored
  // text stops at the first surplus one, while the argument reader reports the whole array's
  // length, 11.
  const ReadCase cases[] = {
      {seven + "]", kRequiredOut + kDefaultTail, ""},
      {seven + R"(,{"png":true}])",
       kRequiredOut + R"("computer":)" +
           std::string(kDefaultComputer)
               .replace(kDefaultComputer.find(R"("png":false)"), 11, R"("png":true)") +
           R"(,"shell":)" + kDefaultShell + R"(,"estop_hotkey":"Ctrl+Alt+Shift+X"})",
       ""},
      {seven + R"(,[],[],"F1"])",
       kRequiredOut + R"("computer":)" + kDefaultComputer + R"(,"shell":)" + kDefaultShell +
           R"(,"estop_hotkey":"F1"})",
       ""},
      // Fewer than seven: the position of the first missing field.
      {R"([{},{"global":"auto_safe"},[],{"chain":[]},["/w"],50])",
       "invalid length 6, expected struct AppSettings with 10 elements at line 1 column 53", ""},
      {"[]", "invalid length 0, expected struct AppSettings with 10 elements at line 1 column 2", ""},
      // More than ten.
      {seven + R"(,[],[],"F1",1])", "trailing characters at line 1 column 70",
       "invalid length 11, expected fewer elements in array"},
      {seven + R"(,[],[],"F1",])", "trailing comma at line 1 column 70",
       "invalid length 10, expected fewer elements in array"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.input);
    // The two readers are called separately here because the input with a trailing comma can be
    // checked as stored text only.
    EXPECT_EQ(tolvar::testing::stored<AppSettings>(c.input), c.stored);
    // A trailing comma is a syntax error before any argument is read.
    if (c.input.ends_with(",]")) continue;
    // An empty third member stands for the stored-text result with its position removed, since an
    // argument is already parsed and no longer knows its line and column.
    EXPECT_EQ(tolvar::testing::arg<AppSettings>(c.input),
              c.arg.empty() ? tolvar::testing::without_position(c.stored) : c.arg);
  }
}

TEST(AppSettings, ProvidersMapReadsAnySubsetAndWritesInProviderOrder) {
  // The providers key comes first in kRequired, so this is just {"providers": with 13 characters,
  // and a value put after it starts at column 14. That explains the columns below: null ends at
  // 17, and the key "OpenRouter" closes at 26 after its opening brace.
  const std::string before = kRequired.substr(0, kRequired.find(R"("providers":{})")) + R"("providers":)";
  const std::string after = kRequired.substr(kRequired.find(R"(,"approvals")")) + "}";
  // The expected output from approvals onward, so each case spells out only its providers part.
  const std::string out_after = kRequiredOut.substr(kRequiredOut.find(R"(,"approvals")")) + kDefaultTail;
  // The first case names ollama before openrouter and expects them the other way round: the
  // std::map sorts by ProviderId, so the input's order is lost. Provider names match by exact
  // case. A repeated provider replaces the earlier entry even in stored text, where a repeated
  // record field is an error.
  const ReadCase cases[] = {
      {before +
           R"({"ollama":[true,"http://localhost:11434/v1"],"openrouter":{"enabled":false,"attribution":false}})" +
           after,
       R"(ok {"providers":{"openrouter":{"enabled":false,"base_url":null,"attribution":false},)"
       R"("ollama":{"enabled":true,"base_url":"http://localhost:11434/v1","attribution":true}})" +
           out_after,
       ""},
      {before + R"({"OpenRouter":{"enabled":true}})" + after,
       "unknown variant `OpenRouter`, expected one of `openrouter`, `openai`, `anthropic`, `gemini`, "
       "`ollama` at "
       "line 1 column 26",
       ""},
      {before + "[]" + after, "invalid type: sequence, expected a map at line 1 column 13", ""},
      {before + "null" + after, "invalid type: null, expected a map at line 1 column 17", ""},
      // A key repeated in stored text replaces the earlier entry.
      {before + R"({"gemini":[true],"gemini":[false]})" + after,
       R"(ok {"providers":{"gemini":{"enabled":false,"base_url":null,"attribution":true}})" + out_after, ""},
      {before + R"({"gemini":{}})" + after, "missing field `enabled` at line 1 column 25", ""},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.input);
    expect_reads<AppSettings>(c);
  }
}

TEST(ProviderSettings, ReadsObjectsAndArraysOfUpToThreeFields) {
  // Only enabled is required; a missing base_url reads as null and a missing attribution as true.
  const std::string kOnlyEnabled = R"(ok {"enabled":true,"base_url":null,"attribution":true})";
  // The base URL keeps its surrounding spaces, so reading neither trims nor checks it. A null for
  // enabled is a type error and does not count as a missing field.
  const ReadCase cases[] = {
      {R"({"enabled":true})", kOnlyEnabled, ""},
      {R"({"enabled":true,"base_url":null,"extra":[1]})", kOnlyEnabled, ""},
      {R"({"base_url":"  https://x/ ","attribution":false,"enabled":false})",
       R"(ok {"enabled":false,"base_url":"  https://x/ ","attribution":false})", ""},
      {"{}", "missing field `enabled` at line 1 column 2", ""},
      {R"({"enabled":null})", "invalid type: null, expected a boolean at line 1 column 15", ""},
      {R"({"enabled":true,"attribution":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 35", ""},
      {"[]", "invalid length 0, expected struct ProviderSettings with 3 elements at line 1 column 2", ""},
      {"[true]", kOnlyEnabled, ""},
      {R"([false,"u"])", R"(ok {"enabled":false,"base_url":"u","attribution":true})", ""},
      {R"([false,null,false])", R"(ok {"enabled":false,"base_url":null,"attribution":false})", ""},
      {R"([false,null,false,null])", "trailing characters at line 1 column 19",
       "invalid length 4, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct ProviderSettings at line 1 column 4", ""},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.input);
    expect_reads<ProviderSettings>(c);
  }
}

TEST(AppSettings, StoredTextFailuresCarryTheirPosition) {
  // Column 0 means that the text ended before a single character was read.
  EXPECT_THAT(tolvar::records::parse_app_settings(""),
              HasError(json::Error{"EOF while parsing a value", 1, 0}));
  // The closing brace lands at column 146 and the space at 147, so the second object is met at
  // 148. Only white space may follow the value.
  auto trailing = tolvar::records::parse_app_settings(kRequired + "} {}");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().text(), "trailing characters at line 1 column 148");
  // White space after the value is fine.
  EXPECT_TRUE(tolvar::records::parse_app_settings(kRequired + "}\n \t\r\n"));
}

TEST(AppSettings, ReadsTheSaveSettingsArgument) {
  const std::string in_order = kRequired + "}";
  const std::string shuffled =
      R"({"max_tokens":4096,"extra":true,"workspace_roots":["/w"],"providers":{},"max_steps":50,)"
      R"("fallback":{"chain":[]},"approvals":{"global":"auto_safe"},"budgets":[]})";
  // The expected record comes from the stored-text reader, so the cases also prove that both
  // readers agree on the same content, whatever the order of keys and despite unknown ones.
  auto expected = tolvar::records::parse_app_settings(in_order);
  ASSERT_TRUE(expected);
  // No error text means that the argument must read as the expected record.
  struct Case {
    std::string args;
    std::optional<std::string> error;
  };
  // A missing settings key and a null one fail with different messages, and both name the argument
  // and the command. For an incomplete record, the first missing field in declaration order is
  // named, here approvals.
  const Case cases[] = {
      {R"({"settings":)" + in_order + "}", std::nullopt},
      {R"({"settings":)" + shuffled + R"(,"other":1})", std::nullopt},
      {R"({"other":1})",
       "invalid args `settings` for command `save_settings`: command save_settings missing required key "
       "settings"},
      {R"({"settings":null})",
       "invalid args `settings` for command `save_settings`: invalid type: null, expected struct "
       "AppSettings"},
      {R"({"settings":{"providers":{}}})",
       "invalid args `settings` for command `save_settings`: missing field `approvals`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto args = json::parse(c.args);
    // Each input must be valid JSON by itself; the failures under test arise only when the parsed
    // value is read as settings.
    ASSERT_TRUE(args);
    auto read = tolvar::records::read_settings_arg(*args);
    if (c.error)
      EXPECT_THAT(read, HasError(*c.error));
    else
      EXPECT_THAT(read, IsOkAndHolds(*expected));
  }
}

// Restores $HOME after a test that changes it.
class HomeEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because a later setenv may invalidate the pointer from getenv. An unset
    // variable leaves m_saved empty, which keeps it distinct from one set to an empty string.
    if (const char* home = std::getenv("HOME")) m_saved = home;
  }
  void TearDown() override {
    // The environment belongs to the whole process, so a changed value would otherwise reach later
    // tests. A variable that was unset at the start is removed again, not set to an empty string.
    if (m_saved)
      setenv("HOME", m_saved->c_str(), 1);
    else
      unsetenv("HOME");
  }

 private:
  std::optional<std::string> m_saved;
};

TEST_F(HomeEnvironment, DefaultWorkspaceRootIsTolvarAgentInTheHomeFolder) {
  setenv("HOME", "/home/ana", 1);
  EXPECT_EQ(tolvar::records::default_workspace_root(), std::filesystem::path("/home/ana/TolvarAgent"));
  // A trailing slash in $HOME must not change the result: joining paths adds a separator only
  // where none is present.
  setenv("HOME", "/home/ana/", 1);
  EXPECT_EQ(tolvar::records::default_workspace_root(), std::filesystem::path("/home/ana/TolvarAgent"));
  // Without a home folder the shell chooses its own fallback.
  setenv("HOME", "", 1);
  EXPECT_EQ(tolvar::records::default_workspace_root(), std::nullopt);
  // Unset and empty are tested separately because getenv returns null for the first and a pointer
  // to an empty string for the second.
  unsetenv("HOME");
  EXPECT_EQ(tolvar::records::default_workspace_root(), std::nullopt);
}
