/*
 * Pins down the JSON layer's output and error texts with fixture types that cover enums, records,
 * unions and free values. The functions json_enum, json_record and json_union describe these
 * types, and the tests then write and read them. Tables with a stored and an arg column run one
 * input through stored_text, which reads the text directly and reports positions, and through
 * arg_text, which parses it into a Value first and reports no position from the typed read. A
 * successful read is written back as "ok " plus the JSON, so one comparison checks reading and
 * writing together.
 */
#include "base/json/json.h"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/json_texts.h"
#include "testing/matchers.h"

namespace json = tolvar::base::json;
using tolvar::testing::arg_text;
using tolvar::testing::HasError;
using tolvar::testing::IsOkAndHolds;
using tolvar::testing::stored_text;

namespace fixture {

enum class Provider { OpenRouter, OpenAI, Anthropic, Gemini, Ollama };
// Names pair with enumerators by position, so a new enumerator needs its name at the same place in
// the list. The function has to stay in Provider's namespace for an unqualified call with
// Tag<Provider> to find it by argument-dependent lookup.
constexpr auto json_enum(json::Tag<Provider>) {
  return json::enumeration<Provider>("openrouter", "openai", "anthropic", "gemini", "ollama");
}

// With two names the unknown-variant message joins them with "or", where Provider's five give the
// "one of" list.
enum class Pair { First, Second };
constexpr auto json_enum(json::Tag<Pair>) {
  return json::enumeration<Pair>("first", "second");
}

struct Settings {
  bool enabled = false;
  std::optional<std::string> base_url;
  bool attribution = true;
  bool operator==(const Settings&) const = default;
};
// The order of the fields here is the order of the written members, of the elements in the array
// form and of the check for missing fields. Moving a field therefore changes how stored arrays are
// read.
constexpr auto json_record(json::Tag<Settings>) {
  using R = Settings;
  // Without a function, defaulted gives the empty value of the field's type, here nullopt.
  // attribution passes one so that a missing key gives true.
  return json::record<R>("struct Settings", json::required("enabled", &R::enabled),
                         json::defaulted("base_url", &R::base_url),
                         json::defaulted("attribution", &R::attribution, [] { return true; }));
}

struct Root {
  std::map<Provider, Settings> providers;
  std::vector<std::string> roots;
  std::uint32_t max_steps = 0;
  double pct = 0;
  std::uint64_t cap = 0;
  std::string hotkey;
  bool operator==(const Root&) const = default;
};
constexpr auto json_record(json::Tag<Root>) {
  using R = Root;
  // cap and hotkey come last, so an array may stop after pct, its fourth element. UsizeCodec makes
  // the errors of cap say usize, where the uint32_t max_steps says u32.
  return json::record<R>(
      "struct Root", json::required("providers", &R::providers), json::required("roots", &R::roots),
      json::required("max_steps", &R::max_steps), json::required("pct", &R::pct),
      json::defaulted("cap", &R::cap, [] { return std::uint64_t{65536}; }).as<json::UsizeCodec>(),
      json::defaulted("hotkey", &R::hotkey, [] { return std::string("Ctrl+X"); }));
}

struct Note {
  std::string id;
  std::optional<std::string> model;
  std::optional<std::uint32_t> width;
  bool operator==(const Note&) const = default;
};
constexpr auto json_record(json::Tag<Note>) {
  using R = Note;
  // optional accepts a missing key as defaulted does, yet it doesn't let the array form end before
  // the field. omitted_when_absent drops the member on writing; without it a nullopt is written as
  // null, as for base_url in Settings.
  return json::record<R>("struct Note", json::required("id", &R::id),
                         json::optional("model", &R::model).omitted_when_absent(),
                         json::optional("width", &R::width).omitted_when_absent());
}

struct TextPart {
  std::string text;
  bool operator==(const TextPart&) const = default;
};
constexpr auto json_record(json::Tag<TextPart>) {
  return json::record<TextPart>("struct variant Part::Text", json::required("text", &TextPart::text));
}
struct ResultPart {
  std::string call_id;
  // Holds a free value, so its object keys come out sorted when written, whatever order the input
  // had.
  json::Value args;
  bool is_error = false;
  bool operator==(const ResultPart&) const = default;
};
constexpr auto json_record(json::Tag<ResultPart>) {
  using R = ResultPart;
  return json::record<R>("struct variant Part::Result", json::required("call_id", &R::call_id),
                         json::required("args", &R::args), json::defaulted("is_error", &R::is_error));
}
// Inheriting the constructors lets a TextPart or ResultPart turn into a Part directly. Being a
// type of its own, rather than an alias of the variant, it has a Tag<Part> that no other variant
// of the same alternatives shares.
struct Part : std::variant<TextPart, ResultPart> {
  using variant::variant;
};
constexpr auto json_union(json::Tag<Part>) {
  // The first text is the key that holds the tag, the second is the expected text of an
  // invalid-type error, and the rest name the alternatives in the variant's order: "text" for
  // TextPart, "result" for ResultPart.
  return json::tagged_union<Part>("type", "internally tagged enum Part", "text", "result");
}

}  // namespace fixture

using fixture::Part;
using fixture::Provider;
using fixture::Root;
using fixture::Settings;

// Invalid bytes are replaced by U+FFFD, written as ef bf bd: once for the lone ff and once for the
// cut-off sequence e2 82 as a whole. The literals are split before the b because b is a hex digit
// and would otherwise join the escape in front of it.
TEST(JsonWriter, EscapesOnlyWhatTheStoredFormNeeds) {
  EXPECT_EQ(json::to_json(std::string("line\nfeed\ttab\x01 \"q\" back\\slash /solidus \xc3\xa9 \x7f\b\f\r")),
            "\"line\\nfeed\\ttab\\u0001 \\\"q\\\" back\\\\slash /solidus \xc3\xa9 \x7f\\b\\f\\r\"");
  // Invalid UTF-8 never reaches the text raw.
  EXPECT_EQ(json::to_json(std::string("a\xff"
                                      "b\xe2\x82")),
            "\"a\xef\xbf\xbd"
            "b\xef\xbf\xbd\"");
}

TEST(JsonWriter, DoublesTakeTheShortestFormInTheirLayout) {
  struct Case {
    double value;
    const char* text;
  };
  // The layout changes at both ends: 0.00001 is still written out while 0.000001 becomes 1e-6, and
  // 1234567890123456.0 shows all its digits while 1e16 becomes 1e+16. Whole numbers keep their .0,
  // so they read back as floating point, and the sign of -0.0 survives. The 0.7f row shows the
  // digits a float would get if it were merely widened to double.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.0, "2.0"},
      {80.0, "80.0"},
      {0.25, "0.25"},
      {12.5, "12.5"},
      {3.0, "3.0"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {0.000123, "0.000123"},
      {0.000001, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e+16"},
      {2e16, "2e+16"},
      {1.2345e20, "1.2345e+20"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1.5, "-1.5"},
      {-1e-7, "-1e-7"},
      {static_cast<double>(0.7f), "0.699999988079071"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    // The source line of a failure is the same for each row, so the trace tells which one failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::to_json(c.value), c.text);
  }
}

TEST(JsonWriter, FreeValuesSortKeysAndKeepIntegerDigits) {
  // The input nests objects to show sorting at each depth, and its numbers keep their kind:
  // 18446744073709551615 is the largest uint64_t and would lose digits as a double, 1e2 is a float
  // and comes back as 100.0, and -0 becomes the integer 0 while -0.0 stays a negative zero.
  auto value = json::parse(
      R"({"b":1,"a":{"z":[3,{"y":1,"x":2}],"c":null},"n":-12,"u":18446744073709551615,"f":1e2,"h":0.50,"z":-0,"y":-0.0})");
  // The value is dereferenced below, which is undefined for an expected that holds an error, so
  // the test has to stop here on failure.
  ASSERT_TRUE(value);
  EXPECT_EQ(
      json::to_json(*value),
      R"({"a":{"c":null,"z":[3,{"x":2,"y":1}]},"b":1,"f":100.0,"h":0.5,"n":-12,"u":18446744073709551615,"y":-0.0,"z":0})");
  // A key given twice keeps its last value.
  EXPECT_EQ(json::to_json(*json::parse(R"({"a":1,"a":2})")), R"({"a":2})");
}

TEST(JsonReader, SyntaxFailuresCarryTextAndPosition) {
  struct Case {
    std::string_view input;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1] 2", "trailing characters at line 1 column 5"},
      {"[1]\n \t\r\n", "ok [1]"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"]", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e999", "number out of range at line 1 column 5"},
      {"-1e999", "number out of range at line 1 column 6"},
      {"1e-999", "ok 0.0"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD834\\uDD1E\"", "ok \"\xf0\x9d\x84\x9e\""},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(stored_text<json::Value>(c.input), c.error);
  }
}

TEST(JsonReader, NestingStopsAtTheHundredTwentyEighthLevel) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(stored_text<json::Value>(ok), "ok " + ok);
  // One bracket more than the deepest nesting that reads. It fails on the 128th opening bracket,
  // before a closing one is reached.
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(stored_text<json::Value>(deep), "recursion limit exceeded at line 1 column 128");
  // Skipped values of unknown fields count too.
  std::string skipped = "{\"enabled\":true,\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  // The object is itself one level, so the 127th bracket is level 128. The text before the
  // brackets is 20 bytes long, and 20 + 127 gives column 147.
  EXPECT_EQ(stored_text<Settings>(skipped), "recursion limit exceeded at line 1 column 147");
}

TEST(JsonRecord, ReadsObjectsInBothModes) {
  struct Case {
    std::string_view input;
    std::string_view stored;
    std::string_view arg;
  };
  // Several rows share this result: a missing base_url gives null and a missing attribution gives
  // true.
  const std::string_view kDefaultOut = R"(ok {"enabled":true,"base_url":null,"attribution":true})";
  // The modes differ where parsing into a Value loses something. A repeated key is a duplicate
  // field in stored text, found at column 25 where the second key ends, while the Value has kept
  // just the last one. A scalar of the wrong kind is reported at its last byte, so null gives
  // column 15; a sequence is reported before its bracket is consumed, so column 11 is the colon.
  // Missing fields are reported at the closing brace. An unknown member is skipped together with
  // its nested content.
  const Case cases[] = {
      {R"({"enabled":true})", kDefaultOut, kDefaultOut},
      {R"({"enabled":true,"extra":{"deep":[1,{"x":null}]}})", kDefaultOut, kDefaultOut},
      {R"({"attribution":false,"base_url":"http://h","enabled":false})",
       R"(ok {"enabled":false,"base_url":"http://h","attribution":false})",
       R"(ok {"enabled":false,"base_url":"http://h","attribution":false})"},
      {R"({"enabled":true,"base_url":null})", kDefaultOut, kDefaultOut},
      {R"({})", "missing field `enabled` at line 1 column 2", "missing field `enabled`"},
      {R"({"base_url":"x"})", "missing field `enabled` at line 1 column 16", "missing field `enabled`"},
      {R"({"enabled":true,"enabled":false})", "duplicate field `enabled` at line 1 column 25",
       R"(ok {"enabled":false,"base_url":null,"attribution":true})"},
      {R"({"enabled":null})", "invalid type: null, expected a boolean at line 1 column 15",
       "invalid type: null, expected a boolean"},
      {R"({"enabled":true,"attribution":null})", "invalid type: null, expected a boolean at line 1 column 34",
       "invalid type: null, expected a boolean"},
      {R"({"enabled":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 16",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"enabled":[true]})", "invalid type: sequence, expected a boolean at line 1 column 11",
       "invalid type: sequence, expected a boolean"},
      {R"({"enabled":true,"base_url":5})", "invalid type: integer `5`, expected a string at line 1 column 28",
       "invalid type: integer `5`, expected a string"},
      {"true", "invalid type: boolean `true`, expected struct Settings at line 1 column 4",
       "invalid type: boolean `true`, expected struct Settings"},
      {"\"s\"", "invalid type: string \"s\", expected struct Settings at line 1 column 3",
       "invalid type: string \"s\", expected struct Settings"},
      {"null", "invalid type: null, expected struct Settings at line 1 column 4",
       "invalid type: null, expected struct Settings"},
      // When several members are bad, stored text reports the first in text order, an argument the
      // first in key order.
      {R"({"enabled":1,"attribution":2})",
       "invalid type: integer `1`, expected a boolean at line 1 column 12",
       "invalid type: integer `2`, expected a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(stored_text<Settings>(c.input), c.stored);
    EXPECT_EQ(arg_text<Settings>(c.input), c.arg);
  }
}

TEST(JsonRecord, ReadsArraysOfFieldsInBothModes) {
  struct Case {
    std::string_view input;
    std::string_view stored;
    std::string_view arg;
  };
  // Elements fill the fields in declaration order, and the array may end early only before
  // defaulted fields; the length error still names all 3 elements, not just the required one. With
  // a fourth element, stored text fails on meeting it at column 18, while the argument reports its
  // full length of 4. The "parse:" prefix marks input that failed before a Value existed, so the
  // typed read never ran.
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct Settings with 3 elements at line 1 column 2",
       "invalid length 0, expected struct Settings with 3 elements"},
      {"[true]", R"(ok {"enabled":true,"base_url":null,"attribution":true})",
       R"(ok {"enabled":true,"base_url":null,"attribution":true})"},
      {"[true,\"u\"]", R"(ok {"enabled":true,"base_url":"u","attribution":true})",
       R"(ok {"enabled":true,"base_url":"u","attribution":true})"},
      {"[true,null,false]", R"(ok {"enabled":true,"base_url":null,"attribution":false})",
       R"(ok {"enabled":true,"base_url":null,"attribution":false})"},
      {"[true,null,false,1]", "trailing characters at line 1 column 18",
       "invalid length 4, expected fewer elements in array"},
      {"[true,null,false,]", "trailing comma at line 1 column 18",
       "parse: trailing comma at line 1 column 18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(stored_text<Settings>(c.input), c.stored);
    EXPECT_EQ(arg_text<Settings>(c.input), c.arg);
  }
  // A defaulted field passed over before a required one: the required one's position is reported.
  EXPECT_EQ(arg_text<Root>(R"([{},["r"],7])"), "invalid length 3, expected struct Root with 6 elements");
  // Four elements cover the required fields, and cap and hotkey take their defaults. The three
  // elements above stop before the required pct.
  EXPECT_EQ(stored_text<Root>(R"([{},["r"],7,0.5])"),
            R"(ok {"providers":{},"roots":["r"],"max_steps":7,"pct":0.5,"cap":65536,"hotkey":"Ctrl+X"})");
}

TEST(JsonRecord, ScalarsRefuseWrongKindsAndRanges) {
  struct Case {
    std::string_view input;
    std::string_view stored;
    std::string_view arg;
  };
  // Holds the required fields other than max_steps, which each row adds along with the closing
  // brace. These 35 bytes count in the columns: the key max_steps with its quotes and colon adds
  // 12 and 4294967296 another 10, giving column 57.
  const std::string prefix = R"({"providers":{},"roots":[],"pct":2,)";
  // A whole number outside the range is an invalid value, while a floating point number is an
  // invalid type even when it has no fraction, as with 50.0 and 1e3. 4294967295 is the largest
  // u32, and one more is refused. The hotkey rows show that a default stands in for a missing key
  // but not for null.
  const Case cases[] = {
      {R"("max_steps":4294967295})",
       R"(ok {"providers":{},"roots":[],"max_steps":4294967295,"pct":2.0,"cap":65536,"hotkey":"Ctrl+X"})",
       ""},
      {R"("max_steps":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 57",
       "invalid value: integer `4294967296`, expected u32"},
      {R"("max_steps":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 49",
       "invalid value: integer `-1`, expected u32"},
      // Without fraction or exponent -0 is an integer, 0; with one it stays a float.
      {R"("max_steps":-0})",
       R"(ok {"providers":{},"roots":[],"max_steps":0,"pct":2.0,"cap":65536,"hotkey":"Ctrl+X"})", ""},
      {R"("max_steps":1,"cap":-0})",
       R"(ok {"providers":{},"roots":[],"max_steps":1,"pct":2.0,"cap":0,"hotkey":"Ctrl+X"})", ""},
      {R"("max_steps":-0.0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 51",
       "invalid type: floating point `-0.0`, expected u32"},
      {R"("max_steps":50.0})", "invalid type: floating point `50.0`, expected u32 at line 1 column 51",
       "invalid type: floating point `50.0`, expected u32"},
      {R"("max_steps":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 50",
       "invalid type: floating point `1000.0`, expected u32"},
      {R"("max_steps":1,"cap":-5})", "invalid value: integer `-5`, expected usize at line 1 column 57",
       "invalid value: integer `-5`, expected usize"},
      {R"("max_steps":1,"cap":1.5})",
       "invalid type: floating point `1.5`, expected usize at line 1 column 58",
       "invalid type: floating point `1.5`, expected usize"},
      {R"("max_steps":1,"hotkey":null})", "invalid type: null, expected a string at line 1 column 62",
       "invalid type: null, expected a string"},
      {R"("max_steps":1,"hotkey":{}})", "invalid type: map, expected a string at line 1 column 58",
       "invalid type: map, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::string input = prefix + std::string(c.input);
    EXPECT_EQ(stored_text<Root>(input), c.stored);
    // Without a text of its own, the argument reads like the stored text (which then succeeds).
    EXPECT_EQ(arg_text<Root>(input), c.arg.empty() ? c.stored : c.arg);
  }
  // Doubles take integers and write them back with a fraction; -0 is the integer 0.
  EXPECT_EQ(stored_text<double>("2"), "ok 2.0");
  // The braced list needs one element type, so both helpers must keep the same signature.
  for (auto read : {stored_text<double>, arg_text<double>}) {
    EXPECT_EQ(read("-0"), "ok 0.0");
    EXPECT_EQ(read("-0.0"), "ok -0.0");
  }
  // NaN and infinity are written as null, but null doesn't read as an f64, so a double that isn't
  // finite can't be read back.
  EXPECT_EQ(stored_text<double>("null"), "invalid type: null, expected f64 at line 1 column 4");
  // Missing fields are reported in declaration order.
  EXPECT_EQ(stored_text<Root>(R"({"providers":{},"pct":1})"), "missing field `roots` at line 1 column 24");
  EXPECT_EQ(stored_text<Root>("{\n  \"providers\": {}\n}"), "missing field `roots` at line 3 column 1");
}

TEST(JsonEnum, ReadsNamesAndSingleMemberObjects) {
  struct Case {
    std::string_view input;
    std::string_view stored;
    std::string_view arg;
  };
  // Names match by exact case, and the object form must have a single member whose value is null.
  // Stored text is judged as its bytes come: the object with two members fails at column 14, where
  // the first null ends and a closing brace had to follow. The argument is seen as a whole map and
  // refused for not having a single key. Likewise a 5 gives a plain "expected value" in stored
  // text, but a message naming the integer for an argument.
  const Case cases[] = {
      {R"("openai")", R"(ok "openai")", R"(ok "openai")"},
      {R"({"openai":null})", R"(ok "openai")", R"(ok "openai")"},
      {R"( { "gemini" : null } )", R"(ok "gemini")", R"(ok "gemini")"},
      {R"("OpenAI")",
       "unknown variant `OpenAI`, expected one of `openrouter`, `openai`, `anthropic`, `gemini`, `ollama` at "
       "line 1 column 8",
       "unknown variant `OpenAI`, expected one of `openrouter`, `openai`, `anthropic`, `gemini`, `ollama`"},
      {R"({"openai":1})", "invalid type: integer `1`, expected unit at line 1 column 11",
       "invalid type: integer `1`, expected unit"},
      {R"({})", "expected value at line 1 column 2", "invalid value: map, expected map with a single key"},
      {R"({"openai":null,"gemini":null})", "expected value at line 1 column 14",
       "invalid value: map, expected map with a single key"},
      {R"({1:null})", "key must be a string at line 1 column 2",
       "parse: key must be a string at line 1 column 2"},
      {"5", "expected value at line 1 column 1", "invalid type: integer `5`, expected string or map"},
      {"[\"openai\"]", "expected value at line 1 column 1", "invalid type: sequence, expected string or map"},
      {"null", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(stored_text<Provider>(c.input), c.stored);
    EXPECT_EQ(arg_text<Provider>(c.input), c.arg);
  }
  EXPECT_EQ(stored_text<fixture::Pair>(R"("third")"),
            "unknown variant `third`, expected `first` or `second` at line 1 column 7");
  // A bare null is refused for Provider itself, as the table shows, but the optional around it
  // takes null as nullopt.
  EXPECT_EQ(stored_text<std::optional<Provider>>("null"), "ok null");
}

TEST(JsonMap, EnumKeysComeOutInDeclarationOrder) {
  using ProviderFlags = std::map<Provider, bool>;
  // The map sorts by enumerator value, so openrouter comes before ollama, although the names sort
  // the other way.
  EXPECT_EQ(stored_text<ProviderFlags>(R"({"ollama":true,"openrouter":false})"),
            R"(ok {"openrouter":false,"ollama":true})");
  // Unlike a record, a map accepts a repeated key in stored text and keeps the last value.
  EXPECT_EQ(stored_text<ProviderFlags>(R"({"ollama":true,"ollama":false})"), R"(ok {"ollama":false})");
  EXPECT_EQ(stored_text<ProviderFlags>(R"({"OpenRouter":true})"),
            "unknown variant `OpenRouter`, expected one of `openrouter`, `openai`, `anthropic`, `gemini`, "
            "`ollama` at line 1 column 13");
  // The column is 0 because the opening bracket is looked at but not consumed, and nothing comes
  // before it.
  EXPECT_EQ(stored_text<ProviderFlags>("[]"), "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(arg_text<ProviderFlags>("[]"), "invalid type: sequence, expected a map");
  using Counts = std::map<std::string, std::uint32_t>;
  EXPECT_EQ(stored_text<Counts>(R"({"b":1,"a":2,"\u00e9":3,"Z":4})"),
            "ok {\"Z\":4,\"a\":2,\"b\":1,\"\xc3\xa9\":3}");
}

TEST(JsonRecord, OmittedFieldsAreLeftOutOnlyWhenAbsent) {
  // Both optional fields are nullopt, so neither their keys nor a null are written.
  EXPECT_EQ(json::to_json(fixture::Note{"m1", {}, {}}), R"({"id":"m1"})");
  EXPECT_EQ(json::to_json(fixture::Note{"m1", {}, 5}), R"({"id":"m1","width":5})");
  EXPECT_EQ(json::to_json(fixture::Note{"m1", "gpt", {}}), R"({"id":"m1","model":"gpt"})");
  // An explicit null reads as the same Note as a missing key, so writing it back would drop the
  // member.
  EXPECT_THAT(json::from_stored<fixture::Note>(R"({"id":"m1","model":null})"),
              IsOkAndHolds(fixture::Note{"m1", {}, {}}));
  // An optional field without a default is absent when its key is missing, but the array form may
  // not end before it.
  EXPECT_EQ(stored_text<fixture::Note>(R"(["m1"])"),
            "invalid length 1, expected struct Note with 3 elements at line 1 column 6");
  // The null holds the place of model, so 7 lands in width; on writing, model is left out again.
  EXPECT_EQ(stored_text<fixture::Note>(R"(["m1",null,7])"), R"(ok {"id":"m1","width":7})");
}

TEST(JsonUnion, TagFirstOnWritingAnywhereOnReading) {
  // The tag is no field of TextPart; it comes from the description of the union and goes ahead of
  // the alternative's own members.
  EXPECT_EQ(json::to_json(Part(fixture::TextPart{"hi"})), R"({"type":"text","text":"hi"})");
  struct Case {
    std::string_view input;
    std::string_view stored;
    std::string_view arg;
  };
  // Failures of the tag are placed at the tag: a second one at column 21, where its key ends, and
  // a bad name at column 14. The fields may come before the tag and can't be read until it is
  // known. Their failures are placed at the end of the whole object, so the repeated text is
  // reported at column 37, the closing brace, and not at column 32, where its key ends. In the
  // array form the tag comes first and isn't counted, so ["text","hi","x"] has length 2.
  const Case cases[] = {
      {R"({"text":"hi","type":"text"})", R"(ok {"type":"text","text":"hi"})",
       R"(ok {"type":"text","text":"hi"})"},
      {R"({"type":"result","args":{"b":1,"a":2},"call_id":"c"})",
       R"(ok {"type":"result","call_id":"c","args":{"a":2,"b":1},"is_error":false})",
       R"(ok {"type":"result","call_id":"c","args":{"a":2,"b":1},"is_error":false})"},
      {R"({"text":"hi"})", "missing field `type` at line 1 column 13", "missing field `type`"},
      {R"({"type":"text","type":"text","text":"x"})", "duplicate field `type` at line 1 column 21",
       R"(ok {"type":"text","text":"x"})"},
      {R"({"type":"Text","text":"x"})",
       "unknown variant `Text`, expected `text` or `result` at line 1 column 14",
       "unknown variant `Text`, expected `text` or `result`"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9",
       "invalid type: integer `5`, expected variant identifier"},
      {R"({"type":"text"})", "missing field `text` at line 1 column 15", "missing field `text`"},
      {R"({"type":"text","text":"a","text":"b"})", "duplicate field `text` at line 1 column 37",
       R"(ok {"type":"text","text":"b"})"},
      {R"({"type":"text","text":null})", "invalid type: null, expected a string at line 1 column 27",
       "invalid type: null, expected a string"},
      {"null", "invalid type: null, expected internally tagged enum Part at line 1 column 4",
       "invalid type: null, expected internally tagged enum Part"},
      {R"(["text","hi"])", R"(ok {"type":"text","text":"hi"})", R"(ok {"type":"text","text":"hi"})"},
      {R"(["text","hi","x"])", "invalid length 2, expected 1 element in sequence at line 1 column 17",
       "invalid length 2, expected 1 element in sequence"},
      {R"([])", "missing field `type` at line 1 column 2", "missing field `type`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(stored_text<Part>(c.input), c.stored);
    EXPECT_EQ(arg_text<Part>(c.input), c.arg);
  }
}

TEST(JsonArgs, WrapFailuresInTheCommandLayerText) {
  // OpenAI in this spelling is no name of the enum, so reading provider fails, while settings
  // leaves out its defaulted fields and still reads.
  auto args = json::parse(R"({"provider":"OpenAI","settings":{"enabled":true}})");
  ASSERT_TRUE(args);
  EXPECT_THAT(json::read_arg<Settings>(*args, "settings", "save_settings"),
              IsOkAndHolds(Settings{true, {}, true}));
  // The inner message has no position, because the arguments were already parsed when the enum was
  // read.
  EXPECT_THAT(
      json::read_arg<Provider>(*args, "provider", "test_connection"),
      HasError("invalid args `provider` for command `test_connection`: unknown variant `OpenAI`, expected "
               "one of `openrouter`, `openai`, `anthropic`, `gemini`, `ollama`"));
  // The command is named twice, once by the wrapper and once by the missing-key message inside it.
  EXPECT_THAT(
      json::read_arg<Provider>(*args, "missing", "set_api_key"),
      HasError("invalid args `missing` for command `set_api_key`: command set_api_key missing required key "
               "missing"));
  // There is no model key, which read_arg would refuse; here it gives nullopt without the enum's
  // codec being called.
  EXPECT_THAT(json::read_optional_arg<Provider>(*args, "model", "send_message"),
              IsOkAndHolds(std::optional<Provider>()));
}
