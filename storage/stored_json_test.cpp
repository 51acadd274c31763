/*
 * Pins down, byte for byte, the JSON the store writes for messages and the price catalog, and the
 * outcome of reading it back. The writing tests build records in memory and compare the produced
 * text. The reading tests run tables of inputs through a helper that reads a text and, on success,
 * writes the record out again, so one string stands for either the canonical form or the exact
 * error with its position. Columns count from 1 and mostly name the last character consumed, so
 * changing an input's length moves the column its case expects.
 */
#include "storage/stored_json.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "records/message.h"
#include "records/openrouter_cache.h"
#include "testing/json_texts.h"
#include "testing/matchers.h"

namespace json = tolvar::base::json;
namespace part = tolvar::records::part;
namespace storage = tolvar::storage;
using tolvar::records::CostSource;
using tolvar::records::Message;
using tolvar::records::ModelInfo;
using tolvar::records::NormalizedUsage;
using tolvar::records::OpenRouterCache;
using tolvar::records::Part;
using tolvar::records::ProviderId;
using tolvar::records::Role;
using tolvar::records::ToolCall;
using tolvar::testing::parsed;
using namespace std::chrono_literals;

namespace {

// Both members are views, so a case must refer to text that outlives the table: the literals and
// the constants here do, a string built on the spot would not.
struct TextCase {
  std::string_view input;
  std::string_view expected;  // "ok " and the text written back, or the error text
};

// Reading and writing are checked in one pass: the record is written back, so a member that is
// lost, defaulted or reordered on the way shows as a difference from the expected text. The "ok "
// prefix keeps a success from being mistaken for an error text.
std::string message_result(std::string_view text) {
  auto message = storage::read_message(text);
  return message ? "ok " + storage::message_json(*message) : message.error().text();
}

// read_part stops after one value, because it also serves as a piece of a larger read. The helper
// therefore asks the reader for the end of the text itself; without that step, characters after
// the part would go unnoticed.
std::string part_result(std::string_view text) {
  json::TextReader reader(text);
  auto read = storage::read_part(reader);
  if (!read) return read.error().text();
  if (auto end = reader.end(); !end) return end.error().text();
  return "ok " + json::to_json(*read);
}

// The counterpart of message_result for the catalog. read_price_catalog already rejects anything
// but white space after the record, so no separate end check is needed.
std::string catalog_result(std::string_view text) {
  auto cache = storage::read_price_catalog(text);
  return cache ? "ok " + storage::price_catalog_json(*cache) : cache.error().text();
}

// Takes the reading helper as a plain function pointer, so one loop serves messages, parts and
// catalogs. EXPECT_EQ lets the remaining cases run after a mismatch, and the trace names the input
// that failed, since all cases share one source line.
void expect_all(const std::vector<TextCase>& cases, std::string (*read)(std::string_view)) {
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read(c.input), c.expected);
  }
}

// --- Writing ---------------------------------------------------------------------------------------

TEST(StoredMessageJson, LeavesEmptyOptionalMembersOut) {
  // Usage, provider, the two model members and the fallback reason are unset here, and none of
  // them may appear in the text, not even as null.
  Message hello{.id = "m1", .role = Role::User, .parts = {Part(part::Text{"hi"})}};
  EXPECT_EQ(storage::message_json(hello),
            R"({"id":"m1","role":"user","parts":[{"type":"text","text":"hi"}]})");

  // Holds a record rather than an input text: writing has to be tested from values the reader
  // might never produce, such as provider data that is present but null.
  struct Case {
    Part part;
    std::string_view json;
  };
  // The optional members of an image are left out one by one: with a height of 7 and no width,
  // only "height" is written. Empty parts and a false is_error are not optional, so a tool result
  // shows both.
  const Case parts[] = {
      {Part(part::Image{.mime = "image/png", .data_b64 = "AAAA"}),
       R"({"type":"image","mime":"image/png","data_b64":"AAAA"})"},
      {Part(part::Image{.mime = "image/png", .data_b64 = "AAAA", .height = 7}),
       R"({"type":"image","mime":"image/png","data_b64":"AAAA","height":7})"},
      // The arguments are written even when they are null; the absent provider data is not.
      {Part(ToolCall{.id = "c1", .name = "shell_exec", .args = nullptr}),
       R"({"type":"tool_call","id":"c1","name":"shell_exec","args":null})"},
      // Provider data that is null reads back as absent, so it is written as absent.
      {Part(ToolCall{
           .id = "c1", .name = "shell_exec", .args = nullptr, .provider_meta = json::Value(nullptr)}),
       R"({"type":"tool_call","id":"c1","name":"shell_exec","args":null})"},
      // Free values come out with their keys sorted at every level; arrays keep their order.
      {Part(ToolCall{.id = "c2", .name = "fs_read", .args = parsed(R"({"b":[{"z":1,"y":2}],"a":1})")}),
       R"({"type":"tool_call","id":"c2","name":"fs_read","args":{"a":1,"b":[{"y":2,"z":1}]}})"},
      {Part(part::ToolResult{.call_id = "c1", .name = "shell_exec", .parts = {}, .is_error = false}),
       R"({"type":"tool_result","call_id":"c1","name":"shell_exec","parts":[],"is_error":false})"},
      // Only the quotation mark, the backslash and control characters are escaped.
      {Part(part::Text{"a\nb\tc\x01\"\\/\xC3\xA9\x7F"}),
       "{\"type\":\"text\",\"text\":\"a\\nb\\tc\\u0001\\\"\\\\/\xC3\xA9\x7F\"}"},
  };
  // Each part is wrapped in the same message, so the expected text is a fixed frame around the
  // part's own JSON and a mismatch can only come from the part.
  for (const Case& c : parts) {
    SCOPED_TRACE(c.json);
    Message message{.id = "m", .role = Role::Tool, .parts = {c.part}};
    EXPECT_EQ(storage::message_json(message),
              std::string(R"({"id":"m","role":"tool","parts":[)") + std::string(c.json) + "]}");
  }
}

// Usage follows another rule than the message around it: counters that were never set are written
// as 0 and a missing cost as null, so the member list is the same for each case and only the cost
// text varies.
TEST(StoredMessageJson, WritesUsageWithEveryMemberAndTheShortestCost) {
  struct Case {
    std::optional<double> cost;
    std::string_view text;
  };
  // A whole cost keeps a fraction (3.0, not 3), so it stays recognisable as a floating point
  // number, and very small or large ones switch to an exponent. JSON has no form for NaN, which is
  // written as null and so cannot be told from an absent cost in the stored text.
  const Case cases[] = {
      {std::nullopt, "null"}, {0.25, "0.25"},  {3.0, "3.0"},
      {0.000001, "1e-6"},     {2e16, "2e+16"}, {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Message message{.id = "m", .role = Role::Assistant, .parts = {}};
    message.usage = NormalizedUsage{.input_tokens = 1,
                                    .output_tokens = 2,
                                    .image_count = 3,
                                    .cost_usd = c.cost,
                                    .cost_source = CostSource::Computed};
    EXPECT_EQ(storage::message_json(message),
              std::string(R"({"id":"m","role":"assistant","parts":[],"usage":{"input_tokens":1,)"
                          R"("cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,)"
                          R"("output_tokens":2,"reasoning_tokens":0,"image_count":3,"cost_usd":)") +
                  std::string(c.text) + R"(,"cost_source":"computed"}})");
  }
}

// The catalog writes its absent members as null where a message leaves them out, so a model with
// only an id still shows all seven keys.
TEST(StoredCatalogJson, WritesEveryModelMemberAndTheTimeEndingInZ) {
  // The time is put together from a date and durations: 9h + 5min + 7s + 250ms after midnight
  // gives 09:05:07.250. The quarter second is there to show the fraction, which the whole-second
  // times in the reading tests come back without.
  OpenRouterCache cache{
      .fetched_at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 9h + 5min + 7s + 250ms,
      .models = {ModelInfo{.id = "a/b"}}};
  EXPECT_EQ(
      storage::price_catalog_json(cache),
      R"({"fetched_at":"2026-03-01T09:05:07.250Z","models":[{"id":"a/b","name":null,"context_length":null,)"
      R"("max_output":null,"tools":null,"vision":null,"pricing":null}]})");
}

// Columns hold these names bare while the JSON holds them quoted, so both must spell a value
// alike. The cases include names of two words: ProviderReported gets an underscore, OpenRouter
// does not.
TEST(EnumText, IsTheJsonStringWithoutQuotes) {
  EXPECT_EQ(storage::enum_text(Role::Assistant), "assistant");
  EXPECT_EQ(storage::enum_text(CostSource::ProviderReported), "provider_reported");
  EXPECT_EQ(storage::enum_text(ProviderId::OpenRouter), "openrouter");
}

// --- Reading messages ----------------------------------------------------------------------------------

constexpr std::string_view kEmptyUser = R"(ok {"id":"m1","role":"user","parts":[]})";
// The result for a message whose usage has input_tokens 1 and zeros elsewhere. cost_usd appears as
// null even where the input leaves the key out, because usage is written with all its members.
constexpr std::string_view kUsageOk =
    R"(ok {"id":"m1","role":"user","parts":[],"usage":{"input_tokens":1,"cached_input_tokens":0,)"
    R"("cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":0,"reasoning_tokens":0,"image_count":0,)"
    R"("cost_usd":null,"cost_source":"free"}})";

// Differently ordered or padded inputs are compared with one canonical text, which shows that
// nothing of the input's layout survives reading.
TEST(ReadMessage, AcceptsOptionalMembersAbsentOrNullAndKeysInAnyOrder) {
  // The unknown key "extra" stands twice in one case and is still accepted: the duplicate check
  // covers only keys the record describes. An empty id is accepted as well, so the reader checks
  // types, not content. In the last case provider comes before model_actual in the input and after
  // it in the output, which follows declaration order.
  expect_all(
      {
          {R"({"id":"m1","role":"user","parts":[]})", kEmptyUser},
          {R"({"provider":null,"parts":[],"usage":null,"role":"user","id":"m1"})", kEmptyUser},
          {R"({"id":"m1","model_requested":null,"model_actual":null,"fallback_reason":null,"role":"user","parts":[]})",
           kEmptyUser},
          {" {\"id\":\"m1\",\"role\":\"user\",\"parts\":[]} \n\t\r", kEmptyUser},
          // Unknown keys are skipped with their values, in the message and in its usage.
          {R"({"id":"m1","extra":{"a":[1,{"b":null}]},"role":"user","parts":[],"extra":2})", kEmptyUser},
          {R"({"id":"m1","role":"user","parts":[],"usage":{"input_tokens":1,"cached_input_tokens":0,)"
           R"("cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":0,"reasoning_tokens":0,)"
           R"("image_count":0,"note":{"x":[1]},"cost_source":"free"}})",
           kUsageOk},
          {R"({"id":"","role":"system","parts":[],"provider":"ollama","model_actual":"m"})",
           R"(ok {"id":"","role":"system","parts":[],"model_actual":"m","provider":"ollama"})"},
      },
      message_result);
}

// The position tells when a fault is noticed. A missing field is known only at the closing brace,
// so without an id the error is at column 26, the last character. A repeated key fails on the key
// itself, before its value is read: the second "id" ends at column 15. An array in place of the
// record is refused before its bracket is consumed, hence column 0.
TEST(ReadMessage, FailsWithTheRecordLayerTexts) {
  expect_all(
      {
          {R"({"role":"user","parts":[]})", "missing field `id` at line 1 column 26"},
          {"{}", "missing field `id` at line 1 column 2"},
          {R"({"id":"m1","role":"user"})", "missing field `parts` at line 1 column 25"},
          {R"({"id":"m1","id":"m1","role":"user","parts":[]})", "duplicate field `id` at line 1 column 15"},
          {R"({"id":"m1","provider":null,"provider":null,"role":"user","parts":[]})",
           "duplicate field `provider` at line 1 column 37"},
          {R"({"id":"m1","role":"User","parts":[]})",
           "unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column "
           "24"},
          {R"({"id":"m1","role":null,"parts":[]})", "expected value at line 1 column 19"},
          {R"({"id":"m1","role":1,"parts":[]})", "expected value at line 1 column 19"},
          {R"({"id":"m1","role":"user","parts":[],"provider":"custom"})",
           "unknown variant `custom`, expected one of `openrouter`, `openai`, `anthropic`, `gemini`, "
           "`ollama` at "
           "line 1 column 55"},
          {R"({"id":null,"role":"user","parts":[]})",
           "invalid type: null, expected a string at line 1 column 10"},
          {R"({"id":"m1","role":"user","parts":null})",
           "invalid type: null, expected a sequence at line 1 column 37"},
          {R"({"id":"m1","role":"user","parts":{}})",
           "invalid type: map, expected a sequence at line 1 column 33"},
          {R"(["m1","user",[]])", "invalid type: sequence, expected struct Message at line 1 column 0"},
          {R"("m1")", "invalid type: string \"m1\", expected struct Message at line 1 column 4"},
          {R"({"id":"m1","role":"user","parts":[]} x)", "trailing characters at line 1 column 38"},
          {R"({"id":"m1","role":"user","parts":[],})", "trailing comma at line 1 column 37"},
          {R"({"id":"m1","role":"user","parts":[])", "EOF while parsing an object at line 1 column 35"},
          {R"({"id":"m1","role":"user","parts":[],"x":01})", "invalid number at line 1 column 42"},
          {"{\"id\":\"m1\",\n\"role\":\"user\"}", "missing field `parts` at line 2 column 14"},
      },
      message_result);
}

// Usage is read straight from the text, field by field, so a bad value is reported where it ends
// and not past the whole object, as happens with parts.
TEST(ReadMessage, ReadsUsageStrictly) {
  // The fixed text before the usage value is 44 characters long, so that value starts at column
  // 45. This is why "{}" is reported at 46, its closing brace, and an array, refused before it is
  // consumed, at 44.
  auto with_usage = [](std::string_view usage) {
    return std::string(R"({"id":"m1","role":"user","parts":[],"usage":)") + std::string(usage) + "}";
  };
  // The required usage members other than input_tokens. cost_usd is left out because it is
  // optional, which lets a case add it without causing a duplicate.
  constexpr std::string_view kRest =
      R"("cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":0,)"
      R"("reasoning_tokens":0,"image_count":0,"cost_source":"free")";
  // The members under test go first, so their columns do not depend on kRest: after the brace at
  // 45 and the key with its colon, the value of input_tokens starts at column 61, and 1.5 ends at
  // 63. It also means that a bad image_count is reported before the second image_count in kRest
  // could count as a duplicate.
  auto usage_with = [&](std::string_view first) {
    return with_usage("{" + std::string(first) + "," + std::string(kRest) + "}");
  };
  // The input is an owned string here, unlike in TextCase: the lambdas return temporaries, and a
  // view of one would dangle once the table is initialised.
  struct Case {
    std::string input;
    std::string_view expected;
  };
  // How a number is written decides the kind of error. 1e3 is refused for a whole-number member
  // although its value is 1000, since an exponent makes it floating point. 18446744073709551616 is
  // one more than a u64 holds, so it too becomes floating point and fails by type. 4294967296
  // still fits a u64 and is one too large for u32, so it fails by value. The other way round is
  // allowed: a cost of 3 is read and written back as 3.0.
  const Case cases[] = {
      {with_usage("{}"), "missing field `input_tokens` at line 1 column 46"},
      {usage_with(R"("input_tokens":1)"), kUsageOk},
      {usage_with(R"("input_tokens":1.5)"),
       "invalid type: floating point `1.5`, expected u64 at line 1 column 63"},
      {usage_with(R"("input_tokens":1e3)"),
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 63"},
      {usage_with(R"("input_tokens":-1)"), "invalid value: integer `-1`, expected u64 at line 1 column 62"},
      {usage_with(R"("input_tokens":18446744073709551616)"),
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 80"},
      {usage_with(R"("input_tokens":null)"), "invalid type: null, expected u64 at line 1 column 64"},
      {usage_with(R"("input_tokens":1,"image_count":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 86"},
      {usage_with(R"("input_tokens":1,"cost_usd":3)"),
       R"(ok {"id":"m1","role":"user","parts":[],"usage":{"input_tokens":1,"cached_input_tokens":0,)"
       R"("cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":0,"reasoning_tokens":0,"image_count":0,)"
       R"("cost_usd":3.0,"cost_source":"free"}})"},
      {usage_with(R"("input_tokens":1,"cost_usd":-2.5e-7)"),
       R"(ok {"id":"m1","role":"user","parts":[],"usage":{"input_tokens":1,"cached_input_tokens":0,)"
       R"("cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":0,"reasoning_tokens":0,"image_count":0,)"
       R"("cost_usd":-2.5e-7,"cost_source":"free"}})"},
      // A key that holds null counts as present.
      {usage_with(R"("input_tokens":1,"cost_usd":null,"cost_usd":1)"),
       "duplicate field `cost_usd` at line 1 column 88"},
      {with_usage(
           R"({"input_tokens":1,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,)"
           R"("output_tokens":0,"reasoning_tokens":0,"image_count":0})"),
       "missing field `cost_source` at line 1 column 193"},
      {with_usage(
           R"({"input_tokens":1,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,)"
           R"("output_tokens":0,"reasoning_tokens":0,"image_count":0,"cost_source":null})"),
       "expected value at line 1 column 208"},
      {with_usage("[1,0,0,0,0,0,0,null,\"free\"]"),
       "invalid type: sequence, expected struct NormalizedUsage at line 1 column 44"},
      {with_usage("7"), "invalid type: integer `7`, expected struct NormalizedUsage at line 1 column 45"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(message_result(c.input), c.expected);
  }
}

// --- Reading parts -------------------------------------------------------------------------------------

TEST(ReadPart, TheTagMayStandAnywhere) {
  // The tag decides which fields apply, so entries met before it have to be kept until it is
  // known; the cases with "type" last depend on that. Written back, the tag comes first. For a
  // tool result a missing is_error reads as false, and width 4294967295 is the largest value a u32
  // takes.
  expect_all(
      {
          {R"({"type":"text","text":"hi"})", R"(ok {"type":"text","text":"hi"})"},
          {R"({"text":"hi","type":"text"})", R"(ok {"type":"text","text":"hi"})"},
          // Keys of other variants and unknown keys are ignored.
          {R"({"text":"hi","mime":"x","note":{"a":[1,2]},"type":"text"})",
           R"(ok {"type":"text","text":"hi"})"},
          {R"({"type":"image","mime":"image/png","data_b64":"AAAA"})",
           R"(ok {"type":"image","mime":"image/png","data_b64":"AAAA"})"},
          {R"({"type":"image","mime":"image/png","data_b64":"AAAA","width":null,"height":null})",
           R"(ok {"type":"image","mime":"image/png","data_b64":"AAAA"})"},
          {R"({"type":"image","mime":"","data_b64":"","width":4294967295,"height":0})",
           R"(ok {"type":"image","mime":"","data_b64":"","width":4294967295,"height":0})"},
          {R"({"type":"tool_call","id":"c1","name":"shell","args":null})",
           R"(ok {"type":"tool_call","id":"c1","name":"shell","args":null})"},
          {R"({"type":"tool_call","id":"c1","name":"shell","args":{},"provider_meta":null})",
           R"(ok {"type":"tool_call","id":"c1","name":"shell","args":{}})"},
          // A key given twice inside a free value keeps its last value.
          {R"({"type":"tool_call","id":"c1","name":"shell","args":{"b":1,"a":2,"a":3},"provider_meta":[1e2,0.50]})",
           R"(ok {"type":"tool_call","id":"c1","name":"shell","args":{"a":3,"b":1},"provider_meta":[100.0,0.5]})"},
          {R"({"type":"tool_result","call_id":"c1","name":"shell","parts":[]})",
           R"(ok {"type":"tool_result","call_id":"c1","name":"shell","parts":[],"is_error":false})"},
          {R"({"type":"tool_result","call_id":"c1","name":"shell","is_error":true,"parts":[{"text":"a","type":"text"},)"
           R"({"type":"tool_result","call_id":"c2","name":"n","parts":[{"type":"image","mime":"m","data_b64":"B"}]}]})",
           R"(ok {"type":"tool_result","call_id":"c1","name":"shell","parts":[{"type":"text","text":"a"},)"
           R"({"type":"tool_result","call_id":"c2","name":"n","parts":[{"type":"image","mime":"m","data_b64":"B"}],)"
           R"("is_error":false}],"is_error":true})"},
      },
      part_result);
}

// Separates the two stages of reading a part: the tag is checked while the text is being read, the
// fields only after the closing brace.
TEST(ReadPart, FailsWithThePartTexts) {
  // In the case where "text" is null, the null ends at column 26, but the error says 27, the
  // closing brace, because the field is looked at after the whole part was consumed. A wrong tag
  // is reported at once: "Text" ends at column 14. Inside a tool result the inner part has already
  // become a value without positions, so even its wrong tag is reported at the end of the outer
  // part, column 78.
  expect_all(
      {
          // Errors in the tag and a second tag point where they stand.
          {R"({"text":"hi"})", "missing field `type` at line 1 column 13"},
          {R"({"type":"text","type":"text","text":"hi"})", "duplicate field `type` at line 1 column 21"},
          {R"({"type":"Text","text":"hi"})",
           "unknown variant `Text`, expected one of `text`, `image`, `tool_call`, `tool_result` at line 1 "
           "column 14"},
          {R"({"type":null,"text":"hi"})",
           "invalid type: null, expected variant identifier at line 1 column 12"},
          {R"({"type":1,"text":"hi"})",
           "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
          // Field errors are found once the whole part has been read: they point past it.
          {R"({"type":"text"})", "missing field `text` at line 1 column 15"},
          {R"({"type":"text","text":null})", "invalid type: null, expected a string at line 1 column 27"},
          {R"({"text":"a","type":"text","text":"b"})", "duplicate field `text` at line 1 column 37"},
          {R"({"type":"image"})", "missing field `mime` at line 1 column 16"},
          {R"({"type":"image","mime":"m","data_b64":"A","width":1280.0})",
           "invalid type: floating point `1280.0`, expected u32 at line 1 column 57"},
          {R"({"type":"image","mime":"m","data_b64":"A","width":-1})",
           "invalid value: integer `-1`, expected u32 at line 1 column 53"},
          {R"({"type":"image","mime":"m","data_b64":"A","width":4294967296})",
           "invalid value: integer `4294967296`, expected u32 at line 1 column 61"},
          {R"({"type":"image","mime":"m","data_b64":"A","height":"7"})",
           "invalid type: string \"7\", expected u32 at line 1 column 55"},
          {R"({"type":"tool_call","id":"c1","name":"shell"})", "missing field `args` at line 1 column 45"},
          {R"({"type":"tool_call","id":7,"name":"shell","args":1})",
           "invalid type: integer `7`, expected a string at line 1 column 51"},
          {R"({"type":"tool_result","call_id":"c1","name":"shell","parts":[],"is_error":null})",
           "invalid type: null, expected a boolean at line 1 column 79"},
          {R"({"type":"tool_result","call_id":"c1","name":"shell","parts":[],"is_error":1})",
           "invalid type: integer `1`, expected a boolean at line 1 column 76"},
          {R"({"type":"tool_result","call_id":"c1","name":"shell","parts":null})",
           "invalid type: null, expected a sequence at line 1 column 65"},
          // A nested part is read by the same rules, and its errors point past the outer part.
          {R"({"type":"tool_result","call_id":"c1","name":"shell","parts":[{"type":"text"}]})",
           "missing field `text` at line 1 column 78"},
          {R"({"type":"tool_result","call_id":"c1","name":"shell","parts":[["text","hi"]]})",
           "invalid type: sequence, expected internally tagged enum Part at line 1 column 76"},
          {R"({"type":"tool_result","call_id":"c1","name":"shell","parts":[{"type":"Text"}]})",
           "unknown variant `Text`, expected one of `text`, `image`, `tool_call`, `tool_result` at line 1 "
           "column 78"},
          // Anything but an object.
          {"null", "invalid type: null, expected internally tagged enum Part at line 1 column 4"},
          {R"("text")",
           "invalid type: string \"text\", expected internally tagged enum Part at line 1 column 6"},
          {"12", "invalid type: integer `12`, expected internally tagged enum Part at line 1 column 2"},
          {"true", "invalid type: boolean `true`, expected internally tagged enum Part at line 1 column 4"},
          {R"(["text","hi"])",
           "invalid type: sequence, expected internally tagged enum Part at line 1 column 0"},
          // Malformed text fails where the fault stands, even inside a value not yet looked at.
          {R"({"text":[1,],"type":"text"})", "trailing comma at line 1 column 12"},
      },
      part_result);
}

// A field error points at the end of the part in the list that holds it, not at the end of the
// message: the second part spans columns 62 to 76, and its missing text is reported at 76. Reading
// stops there, so the unknown tag of the third part is never reached. When that tag stands in the
// second part, the error is at the tag's end, column 72.
TEST(ReadPart, ErrorsInsideAMessagePointPastTheTopLevelPart) {
  expect_all(
      {
          {R"({"id":"m","role":"tool","parts":[{"type":"text","text":"ok"},{"type":"text"},{"type":"x"}]})",
           "missing field `text` at line 1 column 76"},
          {R"({"id":"m","role":"tool","parts":[{"type":"text","text":"ok"},{"type":"x"}]})",
           "unknown variant `x`, expected one of `text`, `image`, `tool_call`, `tool_result` at line 1 "
           "column 72"},
      },
      message_result);
}

// Builds a message whose parts nest `levels` deep: one text part inside levels - 1 tool results,
// so nested_parts(1) has the text directly in the message. The members stand in the order the
// writer uses and is_error is spelled out, because the result is also compared with message_json's
// output.
std::string nested_parts(int levels) {
  std::string text = R"({"type":"text","text":"x"})";
  // Starts at 1 because the innermost text part already counts as a level. Each pass wraps what
  // exists so far, so the text grows from the inside out.
  for (int level = 1; level < levels; ++level)
    text = R"({"type":"tool_result","call_id":"c","name":"n","parts":[)" + text + R"(],"is_error":false})";
  return R"({"id":"m","role":"tool","parts":[)" + text + "]}";
}

// Each level opens an object, each level but the innermost also an array, and the message adds one
// of both, so n levels open 2n + 1 containers at the deepest point. 63 levels make 127, which is
// accepted; 64 make 129, which is over the reader's limit.
TEST(ReadPart, PartsNestSixtyThreeLevelsDeep) {
  auto deepest = storage::read_message(nested_parts(63));
  ASSERT_TRUE(deepest) << deepest.error().text();
  // Writing has to manage the same depth as reading, otherwise a message that loads could not be
  // stored again.
  EXPECT_EQ(storage::message_json(*deepest), nested_parts(63));

  auto too_deep = storage::read_message(nested_parts(64));
  // ASSERT rather than EXPECT, because the next line takes the error, which exists only if the
  // read failed.
  ASSERT_FALSE(too_deep);
  // Only the start of the message is compared: the column depends on how long the wrapping text
  // is, which is not what this test is about.
  EXPECT_THAT(too_deep.error().text(), ::testing::StartsWith("recursion limit exceeded at line 1 column "));
}

// --- Reading the catalog -------------------------------------------------------------------------------

TEST(ReadPriceCatalog, ReadsTheStoredRecord) {
  // The one form that differently written times must come back in: UTC, "T" as separator, "Z" at
  // the end and no fraction when it is zero.
  constexpr std::string_view kEmpty = R"(ok {"fetched_at":"2026-01-02T03:04:05Z","models":[]})";
  // An offset is converted, not kept: 04:04:05+01:00 is 03:04:05Z. A space may replace the "T",
  // and "utc" after a space is accepted as the zone. pricing is a free value, so it may be a
  // string or an object, and an object comes back with its keys sorted, "completion" before
  // "prompt".
  expect_all(
      {
          {R"({"fetched_at":"2026-01-02T03:04:05Z","models":[]})", kEmpty},
          {R"({"fetched_at":"2026-01-02T04:04:05+01:00","models":[]})", kEmpty},
          {R"({"fetched_at":"2026-01-02 04:04:05+01:00","models":[]})", kEmpty},
          {R"({"models":[],"etag":[1],"fetched_at":"2026-01-02T03:04:05 utc"})", kEmpty},
          {R"({"fetched_at":"2026-01-02T03:04:05Z","models":[{"id":"a/b","x":1}]})",
           R"(ok {"fetched_at":"2026-01-02T03:04:05Z","models":[{"id":"a/b","name":null,"context_length":null,)"
           R"("max_output":null,"tools":null,"vision":null,"pricing":null}]})"},
          {R"({"fetched_at":"2026-01-02T03:04:05Z","models":[{"id":"","pricing":"free","tools":true,)"
           R"("context_length":8,"max_output":null,"vision":null,"name":"N"},{"id":"b","pricing":{"prompt":"1",)"
           R"("completion":"2"}}]})",
           R"(ok {"fetched_at":"2026-01-02T03:04:05Z","models":[{"id":"","name":"N","context_length":8,)"
           R"("max_output":null,"tools":true,"vision":null,"pricing":"free"},{"id":"b","name":null,)"
           R"("context_length":null,"max_output":null,"tools":null,"vision":null,"pricing":{"completion":"2",)"
           R"("prompt":"1"}}]})"},
      },
      catalog_result);
}

// Models are read straight from the text like usage, so a model without an id is reported at its
// own closing brace, column 59, and not at the end of the catalog.
TEST(ReadPriceCatalog, FailsWithTheRecordTexts) {
  // A time that is a string but cannot be parsed is reported at the end of that string:
  // "2026-01-02" ends at column 26. A model given as a string or a catalog given as an array fails
  // with the name of the record expected there.
  expect_all(
      {
          {"{}", "missing field `fetched_at` at line 1 column 2"},
          {R"({"fetched_at":"2026-01-02"})", "premature end of input at line 1 column 26"},
          {R"({"fetched_at":"2026-01-02T03:04:05Z"})", "missing field `models` at line 1 column 37"},
          {R"({"fetched_at":5,"models":[]})",
           "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column "
           "15"},
          {R"({"fetched_at":"2026-01-02T03:04:05Z","models":null})",
           "invalid type: null, expected a sequence at line 1 column 50"},
          {R"({"fetched_at":"2026-01-02T03:04:05Z","models":[{"name":"a"}]})",
           "missing field `id` at line 1 column 59"},
          {R"({"fetched_at":"2026-01-02T03:04:05Z","models":[{"id":"a","context_length":-1}]})",
           "invalid value: integer `-1`, expected u64 at line 1 column 76"},
          {R"({"fetched_at":"2026-01-02T03:04:05Z","models":[{"id":"a","tools":1}]})",
           "invalid type: integer `1`, expected a boolean at line 1 column 66"},
          {R"({"fetched_at":"2026-01-02T03:04:05Z","models":["a"]})",
           "invalid type: string \"a\", expected struct ModelInfo at line 1 column 50"},
          {R"(["2026-01-02T03:04:05Z",[]])",
           "invalid type: sequence, expected struct OpenRouterCache at line 1 column 0"},
      },
      catalog_result);
}

}  // namespace
