/*
 * Drives validate_tool_args with JSON texts and pins which message comes back, or that none does.
 * One helper parses the texts and another runs a row, so a row states only a schema, an argument
 * text and the expected problem. The rows follow the order of the checks, and several break two
 * rules at once to show which one is reported. A second test builds its arguments in code instead
 * of parsing them, because numbers made that way can be held in another integer form.
 */
#include "tools/argument_checker.h"

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "testing/matchers.h"

namespace {

using tolvar::testing::HasError;
using tolvar::testing::IsOk;
using Value = tolvar::base::json::Value;

// Turns a text from the tests into a Value. Text that does not parse is recorded as a failure,
// with the text shown, and a default Value is returned, so a typo in one row does not stop the
// rows after it.
Value parse(std::string_view text) {
  auto value = tolvar::base::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  // The EXPECT above does not leave the function, so a failed parse still reaches this line and
  // must not be dereferenced.
  return value ? *value : Value();
}

// The shell tool's schema with the default settings, as that tool builds it.
constexpr std::string_view kShellSchema = R"({
  "type": "object",
  "required": ["command"],
  "additionalProperties": false,
  "properties": {
    "command": {"type": "string", "description": "The command line to run."},
    "cwd": {"type": "string", "description": "Working directory (default: the first workspace root)."},
    "timeout_s": {"type": "integer", "minimum": 1, "maximum": 600, "description": "Timeout in seconds (default 60)."},
    "shell": {"type": "string", "enum": ["default", "powershell", "cmd"]}
  }
})";

// One row of the table. The views do not own their text, so a row made from a local string is
// valid only while that string lives. The expected error owns its text, since some of the messages
// are put together at run time.
struct Case {
  std::string_view name;
  std::string_view schema;
  std::string_view args;
  std::optional<std::string> error;  // none: the arguments pass
};

// Runs one row from text to verdict. It uses only non-fatal checks, so the caller's loop goes on
// after a row that fails.
void check(const Case& c) {
  // Set before the parsing, so that a schema or argument text that does not parse is reported
  // under the row's name too. The trace ends when this function returns and does not leak into the
  // next row.
  SCOPED_TRACE(c.name);
  const Value schema = parse(c.schema);
  const Value args = parse(c.args);
  auto result = tolvar::tools::validate_tool_args(schema, args);
  // Asks whether an error is expected at all, not whether its text is empty: a row without one
  // must pass validation, and a row with one must be refused.
  if (c.error)
    EXPECT_THAT(result, HasError(*c.error));
  else
    EXPECT_THAT(result, IsOk());
}

// One group per check, in the order the checks run; each row also shows that the earlier checks let
// the arguments through, and the "first" rows that a failing check ends the walk before the later ones.
TEST(ValidateToolArgs, ChecksRunInOrderWithTheirTexts) {
  const std::string long_text(300, 'x');
  // Builds an object with one member whose value is 300 letters. The key is spelled out instead of
  // taken from kInvalidJsonKey, so changing the constant alone makes these rows fail: the object
  // would then be treated as ordinary arguments that lack `command`.
  const std::string invalid_json = R"({"__invalid_json":")" + std::string(300, 'y') + R"("})";
  // Of the 300 letters the first 200 are shown, and nothing is appended to mark the cut.
  const std::string invalid_json_shown = "arguments are not valid JSON: " + std::string(200, 'y');
  // 200 characters of two bytes each: the cut counts characters, not bytes.
  std::string wide;
  // 250 characters come to 500 bytes, which is over the limit whether it is counted in characters
  // or in bytes, so the length of the result tells the two apart.
  for (int i = 0; i < 250; ++i)
    wide += "é";
  // The same wrapping as for the one-byte text, so the two rows differ only in the width of their
  // characters.
  const std::string invalid_json_wide = R"({"__invalid_json":")" + wide + R"("})";
  // The first 400 bytes are exactly 200 whole characters. A cut after 200 bytes would leave only
  // 100 characters and fail the row.
  const std::string invalid_json_wide_shown = "arguments are not valid JSON: " + wide.substr(0, 400);

  // Rows with two faults fix the order of the checks. In {"command":5,"zzz":1} the type is wrong
  // and a name is unknown, and the unknown name is reported; the value 5 under minimum 10 and
  // maximum 0 breaks both bounds, and the maximum is reported. Null depends on the check that
  // meets it: a required name counts as missing, an unlisted name is still unknown when
  // additionalProperties is false, and a listed optional one skips its type and enum. Some rows
  // view the strings built above, which must therefore outlive this array.
  const Case cases[] = {
      // 1. arguments must be an object, whatever the schema
      {"array", kShellSchema, "[1,2]", "arguments must be a JSON object"},
      {"string", kShellSchema, R"("ls")", "arguments must be a JSON object"},
      {"null", "{}", "null", "arguments must be a JSON object"},
      {"not an object, no schema", "null", "7", "arguments must be a JSON object"},
      // 2. raw text that was not JSON, reported before any required argument is looked for
      {"invalid json, cut at 200 characters", kShellSchema, invalid_json, invalid_json_shown},
      {"invalid json, multibyte", kShellSchema, invalid_json_wide, invalid_json_wide_shown},
      {"invalid json, empty text", kShellSchema, R"({"__invalid_json":""})",
       "arguments are not valid JSON: "},
      {"invalid json key holding a non-string is an ordinary argument", kShellSchema,
       R"({"__invalid_json":5,"command":"ls"})", "unknown argument `__invalid_json`"},
      {"invalid json key without schema", "{}", R"({"__invalid_json":5})", std::nullopt},
      // 3. no schema to check against
      {"schema not an object", "[]", R"({"anything":1})", std::nullopt},
      {"empty schema", "{}", R"({"anything":1})", std::nullopt},
      // 4. required
      {"required missing", kShellSchema, "{}", "missing required argument `command`"},
      {"required null", kShellSchema, R"({"command":null})", "missing required argument `command`"},
      {"required in array order", R"({"required":["b","a"]})", "{}", "missing required argument `b`"},
      {"required entries that are not strings are skipped", R"({"required":[1,null,"a"]})", "{}",
       "missing required argument `a`"},
      {"required before unknown", kShellSchema, R"({"zzz":1})", "missing required argument `command`"},
      {"required checked without properties", R"({"required":["a"]})", R"({"a":1})", std::nullopt},
      {"required not an array", R"({"required":"a"})", "{}", std::nullopt},
      // 5. no properties: nothing further is checked
      {"properties absent", R"({"additionalProperties":false})", R"({"x":1})", std::nullopt},
      {"properties not an object", R"({"properties":[],"additionalProperties":false})", R"({"x":1})",
       std::nullopt},
      // 6. additionalProperties false
      {"unknown argument", kShellSchema, R"({"command":"ls","verbose":true})", "unknown argument `verbose`"},
      {"unknown arguments in name order", kShellSchema, R"({"command":"ls","zeta":1,"alpha":2})",
       "unknown argument `alpha`"},
      {"unknown before any property check", kShellSchema, R"({"command":5,"zzz":1})",
       "unknown argument `zzz`"},
      {"unknown argument with a null value", kShellSchema, R"({"command":"ls","x":null})",
       "unknown argument `x`"},
      {"additionalProperties true", R"({"properties":{"a":{}},"additionalProperties":true})", R"({"b":1})",
       std::nullopt},
      {"additionalProperties absent", R"({"properties":{"a":{}}})", R"({"b":1})", std::nullopt},
      {"additionalProperties 0 is not false", R"({"properties":{"a":{}},"additionalProperties":0})",
       R"({"b":1})", std::nullopt},
      // 7.1 type
      {"string", kShellSchema, R"({"command":5})", "argument `command` must be of type string"},
      {"integer refuses 5.0", kShellSchema, R"({"command":"ls","timeout_s":5.0})",
       "argument `timeout_s` must be of type integer"},
      {"integer refuses a string", kShellSchema, R"({"command":"ls","timeout_s":"5"})",
       "argument `timeout_s` must be of type integer"},
      {"integer takes a negative integer", R"({"properties":{"n":{"type":"integer"}}})", R"({"n":-3})",
       std::nullopt},
      {"number takes all three kinds",
       R"({"properties":{"a":{"type":"number"},"b":{"type":"number"},"c":{"type":"number"}}})",
       R"({"a":1,"b":-1,"c":1.5})", std::nullopt},
      {"number refuses a string", R"({"properties":{"n":{"type":"number"}}})", R"({"n":"1"})",
       "argument `n` must be of type number"},
      {"boolean", R"({"properties":{"b":{"type":"boolean"}}})", R"({"b":0})",
       "argument `b` must be of type boolean"},
      {"array", R"({"properties":{"a":{"type":"array"}}})", R"({"a":{}})",
       "argument `a` must be of type array"},
      {"object", R"({"properties":{"o":{"type":"object"}}})", R"({"o":[]})",
       "argument `o` must be of type object"},
      {"unknown type name accepts anything", R"({"properties":{"a":{"type":"float"}}})", R"({"a":[]})",
       std::nullopt},
      {"a list of types accepts anything", R"({"properties":{"a":{"type":["string","null"]}}})", R"({"a":1})",
       std::nullopt},
      {"null value skips every check", R"({"properties":{"a":{"type":"string","enum":["x"]}}})",
       R"({"a":null})", std::nullopt},
      {"property schema not an object is skipped", R"({"properties":{"a":"string"}})", R"({"a":1})",
       std::nullopt},
      {"nested schemas are not checked",
       R"({"properties":{"a":{"type":"object","properties":{"b":{"type":"string"}}}}})", R"({"a":{"b":1}})",
       std::nullopt},
      {"the first bad name in byte order is reported", kShellSchema,
       R"({"command":"ls","cwd":5,"shell":"bash"})", "argument `cwd` must be of type string"},
      // 7.2 enum
      {"enum", kShellSchema, R"({"command":"ls","shell":"bash"})",
       R"(argument `shell` must be one of ["default","powershell","cmd"])"},
      {"enum member", kShellSchema, R"({"command":"ls","shell":"cmd"})", std::nullopt},
      {"enum compares numbers within their kind", R"({"properties":{"n":{"enum":[1,2]}}})", R"({"n":1.0})",
       "argument `n` must be one of [1,2]"},
      {"enum float member", R"({"properties":{"n":{"enum":[1.0,-2]}}})", R"({"n":1.0})", std::nullopt},
      {"enum negative member", R"({"properties":{"n":{"enum":[1.0,-2]}}})", R"({"n":-2})", std::nullopt},
      {"enum written compactly with sorted keys",
       R"({"properties":{"o":{"enum":[{"b":1,"a":[true,null]},2.5]}}})", R"({"o":{"a":[true,null]}})",
       R"(argument `o` must be one of [{"a":[true,null],"b":1},2.5])"},
      {"enum object member", R"({"properties":{"o":{"enum":[{"b":1,"a":[true,null]}]}}})",
       R"({"o":{"a":[true,null],"b":1}})", std::nullopt},
      {"enum arrays compare in order", R"({"properties":{"a":{"enum":[[1,2]]}}})", R"({"a":[2,1]})",
       "argument `a` must be one of [[1,2]]"},
      {"empty enum admits nothing", R"({"properties":{"a":{"enum":[]}}})", R"({"a":"x"})",
       "argument `a` must be one of []"},
      {"enum not an array is not checked", R"({"properties":{"a":{"enum":"x"}}})", R"({"a":"y"})",
       std::nullopt},
      {"type before enum", R"({"properties":{"a":{"type":"string","enum":[1]}}})", R"({"a":2})",
       "argument `a` must be of type string"},
      // 7.3 maximum
      {"maximum", kShellSchema, R"({"command":"ls","timeout_s":601})", "argument `timeout_s` must be ≤ 600"},
      {"maximum inclusive", kShellSchema, R"({"command":"ls","timeout_s":600})", std::nullopt},
      {"maximum fractional bound", R"({"properties":{"x":{"maximum":2.5}}})", R"({"x":2.6})",
       "argument `x` must be ≤ 2.5"},
      {"maximum bound written without exponent", R"({"properties":{"x":{"maximum":1e20}}})", R"({"x":1e21})",
       "argument `x` must be ≤ 100000000000000000000"},
      {"maximum negative bound", R"({"properties":{"x":{"maximum":-0.001}}})", R"({"x":0})",
       "argument `x` must be ≤ -0.001"},
      {"maximum ignores non-numbers", R"({"properties":{"x":{"maximum":1}}})", R"({"x":"5"})", std::nullopt},
      {"maximum that is not a number", R"({"properties":{"x":{"maximum":"1"}}})", R"({"x":5})", std::nullopt},
      {"enum before maximum", R"({"properties":{"x":{"enum":[1],"maximum":0}}})", R"({"x":2})",
       "argument `x` must be one of [1]"},
      // 7.4 minimum
      {"minimum", kShellSchema, R"({"command":"ls","timeout_s":0})", "argument `timeout_s` must be ≥ 1"},
      {"minimum inclusive", kShellSchema, R"({"command":"ls","timeout_s":1})", std::nullopt},
      {"minimum with a negative value", kShellSchema, R"({"command":"ls","timeout_s":-5})",
       "argument `timeout_s` must be ≥ 1"},
      {"minimum fractional", R"({"properties":{"x":{"minimum":0.5}}})", R"({"x":0.25})",
       "argument `x` must be ≥ 0.5"},
      {"maximum before minimum", R"({"properties":{"x":{"minimum":10,"maximum":0}}})", R"({"x":5})",
       "argument `x` must be ≤ 0"},
      // 8. success
      {"all arguments fit", kShellSchema, R"({"command":"ls","cwd":"/tmp","timeout_s":30,"shell":"default"})",
       std::nullopt},
  };
  // The whole table runs in one test, so a single run lists each row that is off, told apart by
  // its name.
  for (const Case& c : cases)
    check(c);
}

// Covers arguments assembled by code, not by the reader. The schema has an enum and no type, so
// both verdicts come from comparing number kinds alone: 3 held as an int matches the 3 of the
// schema, while 3.0 does not, although the two are equal in value.
TEST(ValidateToolArgs, NumbersBuiltInCodeKeepTheReadersKinds) {
  // A non-negative integer held as signed (as code builds it) is the same kind as the reader's unsigned.
  Value schema = parse(R"({"properties":{"n":{"enum":[3]}}})");
  // Made an object from the start, because anything else is refused before the enum is looked at.
  Value args = Value::object();
  // The cast spells out the signed type that this case depends on. An unsigned 3 would have the
  // reader's own form and show nothing new.
  args["n"] = static_cast<int>(3);
  EXPECT_THAT(tolvar::tools::validate_tool_args(schema, args), IsOk());
  // Overwrites the same member, so only the kind of the number differs from the call that passed.
  args["n"] = 3.0;
  EXPECT_THAT(tolvar::tools::validate_tool_args(schema, args), HasError("argument `n` must be one of [3]"));
}

}  // namespace
