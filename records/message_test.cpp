/*
 * Pins the exact JSON texts of messages, parts, usage and image arguments, and the error texts for
 * bad input. Values are written with to_json and compared as text; stored texts go through
 * from_stored or the stored_text helper, whose results begin with "ok " on success. Because whole
 * texts are compared, a changed key order, default or error column shows up here. The last test
 * takes the command path instead and hands read_images_arg a value that is already parsed. The
 * tests share no changing state, so they can run in any order.
 */
#include "records/message.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "records/image_input.h"
#include "records/part.h"
#include "records/tool_call.h"
#include "records/usage.h"
#include "testing/json_texts.h"
#include "testing/matchers.h"

namespace json = tolvar::base::json;
namespace part = tolvar::records::part;
using tolvar::records::CostSource;
using tolvar::records::ImageInput;
using tolvar::records::Message;
using tolvar::records::NormalizedUsage;
using tolvar::records::Part;
using tolvar::records::ProviderId;
using tolvar::records::Role;
using tolvar::records::ToolCall;
using tolvar::testing::HasError;
using tolvar::testing::IsOkAndHolds;

namespace {

using tolvar::testing::parsed;

using tolvar::testing::stored_text;

TEST(Message, LeavesAbsentOptionalFieldsOut) {
  Message fresh{.id = "m1", .role = Role::Assistant, .parts = {}};
  EXPECT_EQ(json::to_json(fresh), R"({"id":"m1","role":"assistant","parts":[]})");

  // Two of the five optional fields are set here, and just those two follow `parts` in the text,
  // in the record's order. The other three leave no key behind, not even a null.
  Message served{.id = "m2", .role = Role::Assistant, .parts = {Part(part::Text{"hi"})}};
  served.provider = ProviderId::Anthropic;
  served.fallback_reason = "rate limited";
  EXPECT_EQ(json::to_json(served),
            R"({"id":"m2","role":"assistant","parts":[{"type":"text","text":"hi"}],"provider":"anthropic",)"
            R"("fallback_reason":"rate limited"})");

  // Usage keeps its own rule: an unknown cost is written as null.
  Message priced{.id = "m3", .role = Role::Assistant, .parts = {}};
  priced.model_requested = "a/b";
  priced.model_actual = "a/b-2";
  // The counts not named here come out as 0 and the cost source as "unknown", so this also pins
  // the defaults of NormalizedUsage.
  priced.usage = NormalizedUsage{.input_tokens = 10, .output_tokens = 5, .image_count = 1};
  EXPECT_EQ(json::to_json(priced),
            R"({"id":"m3","role":"assistant","parts":[],"model_requested":"a/b","model_actual":"a/b-2",)"
            R"("usage":{"input_tokens":10,"cached_input_tokens":0,"cache_write_5m_tokens":0,)"
            R"("cache_write_1h_tokens":0,"output_tokens":5,"reasoning_tokens":0,"image_count":1,)"
            R"("cost_usd":null,"cost_source":"unknown"}})");
}

// Checks both directions for every row, so a row's text must be exactly what the writer produces:
// its key order, its spacing, and no key for an absent width, height or provider_meta. A text that
// merely reads correctly would fail the first comparison.
TEST(Message, WritesEachPartKind) {
  struct Case {
    Part part;
    std::string_view json;
  };
  // The arguments arrive as path, limit and are expected back as limit, path. The call is built
  // ahead of the table because provider_meta is set in a separate step; the other two calls leave
  // it absent and their texts lack the key. The null args of call c2 are written, since null is a
  // value there and not an absence.
  ToolCall gemini_call{.id = "gemini_1_x", .name = "fs_read", .args = parsed(R"({"path":"a","limit":3})")};
  gemini_call.provider_meta = parsed(R"({"thoughtSignature":"sig"})");
  const Case cases[] = {
      {Part(part::Text{"line\none \"q\""}), R"({"type":"text","text":"line\none \"q\""})"},
      {Part(part::Image{.mime = "image/png", .data_b64 = "AAAA", .width = 640, .height = {}}),
       R"({"type":"image","mime":"image/png","data_b64":"AAAA","width":640})"},
      {Part(part::Image{.mime = "image/jpeg", .data_b64 = "", .width = {}, .height = 7}),
       R"({"type":"image","mime":"image/jpeg","data_b64":"","height":7})"},
      // Arguments come out with their keys in byte order, whatever order they arrived in.
      {Part(ToolCall{.id = "c1", .name = "shell_exec", .args = parsed(R"({"b":1,"a":[2,{"z":1,"y":0}]})")}),
       R"({"type":"tool_call","id":"c1","name":"shell_exec","args":{"a":[2,{"y":0,"z":1}],"b":1}})"},
      {Part(ToolCall{.id = "c2", .name = "x", .args = json::Value()}),
       R"({"type":"tool_call","id":"c2","name":"x","args":null})"},
      {Part(gemini_call),
       R"({"type":"tool_call","id":"gemini_1_x","name":"fs_read","args":{"limit":3,"path":"a"},)"
       R"("provider_meta":{"thoughtSignature":"sig"}})"},
      {Part(part::ToolResult{.call_id = "c1", .name = "shell_exec", .parts = {}, .is_error = true}),
       R"({"type":"tool_result","call_id":"c1","name":"shell_exec","parts":[],"is_error":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // The written text is compared first, then the same text is read and compared as a Part, so a
    // field lost in one direction can't be hidden by the other.
    EXPECT_EQ(json::to_json(c.part), c.json);
    EXPECT_THAT(json::from_stored<Part>(c.json), IsOkAndHolds(c.part));
  }
}

// A tool result holds parts of its own, so the codec has to recurse. The outer result c1 holds a
// text and a second result c2, which in turn holds an image; the two is_error flags differ so that
// a mix-up between the levels would show.
TEST(Message, NestedToolResultsReadBackAndWriteAgainUnchanged) {
  const std::string text =
      R"({"id":"m","role":"tool","parts":[{"type":"tool_result","call_id":"c1","name":"a","parts":[)"
      R"({"type":"text","text":"t"},{"type":"tool_result","call_id":"c2","name":"b","parts":[)"
      R"({"type":"image","mime":"image/png","data_b64":"AA"}],"is_error":false}],"is_error":true}]})";
  auto message = json::from_stored<Message>(text);
  // Must stop the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(message) << message.error().text();
  EXPECT_EQ(json::to_json(*message), text);
  // Both references point into `message`, which has to outlive them. The inner result is at index
  // 1 because the text part comes first; a wrong index or part kind throws instead of reading
  // something else.
  const auto& outer = std::get<part::ToolResult>(message->parts.at(0));
  const auto& inner = std::get<part::ToolResult>(outer.parts.at(1));
  EXPECT_EQ(std::get<part::Image>(inner.parts.at(0)).mime, "image/png");
}

// Covers texts the writer would not produce itself: explicit nulls, keys in another order, and the
// array form. In the array form of a part the tag comes first and is not counted, so ["text"] has
// length 0. A tool result may stop after three elements because is_error falls back to false, but
// with two it fails, and the message still asks for 4.
TEST(Message, ReadsStoredFormsWithTheirDefaults) {
  struct Case {
    std::string_view input;
    std::string_view result;
  };
  // A missing field is reported at the closing brace, as in column 47 for the tool result without
  // parts, while an unknown tag is reported at the end of its own text: the eight characters up to
  // the colon plus the six of "Text" with its quotes give 14.
  const Case cases[] = {
      {R"({"id":"m1","role":"user","parts":[],"provider":null,"usage":null})",
       R"(ok {"id":"m1","role":"user","parts":[]})"},
      {R"({"parts":[{"text":"hi","type":"text"}],"role":"system","id":"m"})",
       R"(ok {"id":"m","role":"system","parts":[{"type":"text","text":"hi"}]})"},
      {R"({"type":"tool_result","call_id":"c","name":"n","parts":[]})",
       R"(ok {"type":"tool_result","call_id":"c","name":"n","parts":[],"is_error":false})"},
      {R"({"type":"image","mime":"image/png","data_b64":"AA","width":3,"height":null})",
       R"(ok {"type":"image","mime":"image/png","data_b64":"AA","width":3})"},
      {R"({"type":"tool_result","call_id":"c","name":"n"})", "missing field `parts` at line 1 column 47"},
      {R"({"type":"Text","text":"x"})",
       "unknown variant `Text`, expected one of `text`, `image`, `tool_call`, `tool_result` at line 1 column "
       "14"},
      {R"({"type":"tool_call","id":"c","name":"n"})", "missing field `args` at line 1 column 40"},
      {R"(["text"])",
       "invalid length 0, expected struct variant Part::Text with 1 element at line 1 column 8"},
      {R"(["image","image/png","AA"])",
       "invalid length 2, expected struct variant Part::Image with 4 elements at line 1 column 26"},
      {R"(["tool_call","c","n"])",
       "invalid length 2, expected struct ToolCall with 4 elements at line 1 column 21"},
      {R"(["tool_result","c","n"])",
       "invalid length 2, expected struct variant Part::ToolResult with 4 elements at line 1 column 23"},
      {R"(["tool_result","c","n",[]])",
       R"(ok {"type":"tool_result","call_id":"c","name":"n","parts":[],"is_error":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // The table mixes messages and parts, and the quoted word "role" tells them apart. A part row
    // containing that word in quotes would be read as a Message, so keep it out of such rows.
    if (c.input.find("\"role\"") != std::string_view::npos)
      EXPECT_EQ(stored_text<Message>(c.input), c.result);
    else
      EXPECT_EQ(stored_text<Part>(c.input), c.result);
  }
  EXPECT_EQ(stored_text<Message>("[]"),
            "invalid length 0, expected struct Message with 8 elements at line 1 column 2");
  // Three required values and four nulls make 7 elements, one short. A message in array form needs
  // all eight, although five of them may be left out of an object.
  EXPECT_EQ(stored_text<Message>(R"(["m","user",[],null,null,null,null])"),
            "invalid length 7, expected struct Message with 8 elements at line 1 column 35");
}

TEST(NormalizedUsage, RequiresEveryCountButNotTheCost) {
  // This text lacks cost_usd as well as image_count, yet the error names the count. Column 157 is
  // the closing brace, where the absence becomes certain.
  EXPECT_EQ(
      stored_text<NormalizedUsage>(
          R"({"input_tokens":1,"cached_input_tokens":2,"cache_write_5m_tokens":3,"cache_write_1h_tokens":4,)"
          R"("output_tokens":5,"reasoning_tokens":6,"cost_source":"unknown"})"),
      "missing field `image_count` at line 1 column 157");
  // The whole cost 3 is written as 3.0, and the integer 3 is read back as an equal value. The text
  // read below also has cost_source ahead of cost_usd, so the order of keys must not matter.
  NormalizedUsage computed{
      .input_tokens = 1, .image_count = 0, .cost_usd = 3, .cost_source = CostSource::Computed};
  EXPECT_EQ(
      json::to_json(computed),
      R"({"input_tokens":1,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,)"
      R"("output_tokens":0,"reasoning_tokens":0,"image_count":0,"cost_usd":3.0,"cost_source":"computed"})");
  EXPECT_THAT(
      json::from_stored<NormalizedUsage>(
          R"({"input_tokens":1,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,)"
          R"("output_tokens":0,"reasoning_tokens":0,"image_count":0,"cost_source":"computed","cost_usd":3})"),
      IsOkAndHolds(computed));
  EXPECT_EQ(stored_text<NormalizedUsage>("[]"),
            "invalid length 0, expected struct NormalizedUsage with 9 elements at line 1 column 2");
  // Writes the five sources as one array to pin their stored names, which already saved messages
  // depend on.
  EXPECT_EQ(
      json::to_json(std::vector<CostSource>{CostSource::ProviderReported, CostSource::Computed,
                                            CostSource::Estimated, CostSource::Free, CostSource::Unknown}),
      R"(["provider_reported","computed","estimated","free","unknown"])");
}

// The pattern fixes the version digit 4 at the start of the third group and one of 8, 9, a or b at
// the start of the fourth, which marks the variant. Upper-case digits would fail. With 122 random
// bits, two equal ids mean a broken generator rather than chance.
TEST(Message, NewMessagesHaveFreshIds) {
  Message first = tolvar::records::new_message(Role::Assistant, {Part(part::Text{"a"})});
  Message second = tolvar::records::new_message(Role::Assistant, {});
  EXPECT_THAT(first.id,
              ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_NE(first.id, second.id);
  // The id differs on each run, so it is spliced into the expected text. No optional key may
  // follow `parts` in a new message.
  EXPECT_EQ(json::to_json(first),
            R"({"id":")" + first.id + R"(","role":"assistant","parts":[{"type":"text","text":"a"}]})");
}

// An image may be a [mime, data_b64] pair or an object, and one list may mix the two; an unknown
// key such as `name` is ignored. One element reports the length the struct needs, while three
// report that fewer were expected. The mime and data texts are taken as they stand: "a" and "b"
// pass.
TEST(ImageInput, ReadsTheImagesArgument) {
  struct Case {
    std::string_view args;
    std::vector<ImageInput> images;
    std::string_view error;  // after the command layer's prefix
  };
  const Case cases[] = {
      {R"({"images":[["image/png","AAAA"]]})", {{"image/png", "AAAA"}}, ""},
      {R"({"images":[]})", {}, ""},
      {R"({"images":[{"data_b64":"B","mime":"image/jpeg","name":"x.jpg"},["a","b"]]})",
       {{"image/jpeg", "B"}, {"a", "b"}},
       ""},
      {R"({"images":[["image/png"]]})", {}, "invalid length 1, expected struct ImageInput with 2 elements"},
      {R"({"images":[[]]})", {}, "invalid length 0, expected struct ImageInput with 2 elements"},
      {R"({"images":[["a","b","c"]]})", {}, "invalid length 3, expected fewer elements in array"},
      {R"({"images":[{"mime":"image/png"}]})", {}, "missing field `data_b64`"},
      {R"({"images":[{"mime":"image/png","data_b64":5}]})",
       {},
       "invalid type: integer `5`, expected a string"},
      {R"({"images":[["image/png",null]]})", {}, "invalid type: null, expected a string"},
      {R"({"images":["x"]})", {}, "invalid type: string \"x\", expected struct ImageInput"},
      {R"({"images":[["a","b"],7]})", {}, "invalid type: integer `7`, expected struct ImageInput"},
      {R"({"images":{"mime":"a","data_b64":"b"}})", {}, "invalid type: map, expected a sequence"},
      {R"({"images":null})", {}, "invalid type: null, expected a sequence"},
      {R"({"text":"hi"})", {}, "command send_message missing required key images"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto read = tolvar::records::read_images_arg(parsed(c.args));
    // The choice rests on `error`, not on `images`, because an empty list is also a good result.
    // Rows that fail leave `images` empty and it is not compared.
    if (c.error.empty())
      EXPECT_THAT(read, IsOkAndHolds(c.images));
    else
      EXPECT_THAT(read,
                  HasError("invalid args `images` for command `send_message`: " + std::string(c.error)));
  }
}

}  // namespace
