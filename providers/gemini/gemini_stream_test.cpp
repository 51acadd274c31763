// The Gemini stream dialect over whole event-stream bodies, fed through the decoder as the stream task
// feeds them: the items of each transcript, in order, and nothing after the final one.

#include "providers/gemini/gemini_stream.h"

#include <regex>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "testing/gemini_wire.h"
#include "testing/stream_items.h"

namespace {

using tolvar::providers::StopReason;
using tolvar::providers::StreamEvent;
using tolvar::providers::StreamItem;
using tolvar::providers::gemini::GeminiStreamState;
using tolvar::records::ProviderErrorKind;
using namespace tolvar::testing;
namespace event = tolvar::providers::event;

// The model each state is built with. Done shows it only when no chunk brought a "modelVersion",
// as with the raw chunks that leave it out.
constexpr std::string_view kRequested = "gemini-asked";

// Builds a new state for each body, so stored fields, the call counter and the limits start afresh
// and no transcript depends on the one before it.
std::vector<StreamItem> replay(const std::string& body, std::uint32_t images = 0) {
  GeminiStreamState state(std::string(kRequested), images);
  return replay_body(state, body);
}

// Adds nothing between the pieces, so each has to bring the blank line that closes its event.
std::string join(const std::vector<std::string>& pieces) {
  std::string body;
  for (const std::string& piece : pieces)
    body += piece;
  return body;
}

// A chunk sent as it is, without the builders' model version and response id.
std::string raw(std::string_view chunk_json) {
  // The blank line at the end is what makes an event-stream decoder deliver the event. The chunk
  // has to be a single line, because a second line would need a "data:" prefix of its own.
  return std::string("data: ").append(chunk_json).append("\n\n");
}

// The defaults fit transcripts made with the gemini_ builders. A body of raw chunks without
// version and id has to pass kRequested and std::nullopt instead, and `reported` is false when no
// chunk held a usage object.
StreamItem done(UsageCounts usage, StopReason stop = StopReason::EndTurn, bool reported = true,
                std::string model = std::string(kGeminiModelVersion),
                std::optional<std::string> id = std::string(kGeminiResponseId)) {
  return done_item(usage, std::move(model), std::move(id), reported, stop);
}

// Each row is a whole body with the full list of items it should give, the final Done or error
// included. Chunks placed after an error or a blocked prompt are there to show that a turn which
// has ended gives nothing more.
TEST(GeminiStream, Transcripts) {
  struct Case {
    const char* name;
    std::vector<std::string> body;
    std::vector<StreamItem> items;
    // Stands last so that rows about other things can leave it out and get 0.
    std::uint32_t images = 0;
  };
  // In the cache row the prompt is 100 + 20 = 120, less than the 150 cached, so the input is 0,
  // and the output is 3 + 7 = 10. In the row after it the second usage replaces the 999 of the
  // first, and its 10.5 and -1 read as 0, which leaves an output of 4. In the row on exact
  // comparison three reasons arrive in turn, and the last, "OTHER", decides.
  const Case cases[] = {
      {"text, then the finish reason with usage",
       {gemini_text("Hel"), gemini_text("lo"),
        gemini_finish("STOP", R"({"promptTokenCount":10,"candidatesTokenCount":5})")},
       {text_item("Hel"), text_item("lo"), done({.input = 10, .output = 5})}},
      {"only an end turn becomes a tool turn after a call",
       {gemini_function_call("fs_read", R"({"path":"a"})", "abc"), gemini_finish("MAX_TOKENS")},
       {tool_call_item("abc", "fs_read", R"({"path":"a"})"), done({}, StopReason::MaxTokens, false)}},
      {"cache reads come out of the input, thoughts go into the output",
       {gemini_finish(
           "STOP",
           R"({"promptTokenCount":100,"toolUsePromptTokenCount":20,"cachedContentTokenCount":150,"thoughtsTokenCount":7,"candidatesTokenCount":3})")},
       {done({.cached = 150, .output = 10, .reasoning = 7})}},
      {"counts that are no non-negative integers count 0, the last usage wins",
       {gemini_finish("STOP", R"({"promptTokenCount":999})"),
        gemini_finish("STOP",
                      R"({"promptTokenCount":10.5,"cachedContentTokenCount":-1,"candidatesTokenCount":4})")},
       {done({.output = 4})}},
      {"the last model version, the first response id",
       {raw(R"({"modelVersion":"v1","responseId":"r1","candidates":[{"content":{"parts":[{"text":"a"}]}}]})"),
        raw(R"({"modelVersion":"v2","responseId":"r2","candidates":[{"finishReason":"STOP"}]})")},
       {text_item("a"), done({}, StopReason::EndTurn, false, "v2", "r1")}},
      {"no model version and no response id: the request's model and no generation id",
       {raw(R"({"candidates":[{"finishReason":"STOP"}]})")},
       {done({.images = 2}, StopReason::EndTurn, false, std::string(kRequested), std::nullopt)},
       2},
      {"thoughts are reasoning; empty texts and other parts give nothing",
       {raw(
           R"({"candidates":[{"content":{"parts":[{"text":"hmm","thought":true},{"text":"yes","thought":false},{"text":"no"},{"text":"","thought":true},{"thought":true},7,{"text":"x","thoughtSignature":"s"},{"inlineData":{"data":"AA"}}]},"finishReason":"STOP"}]})")},
       {reasoning_item("hmm"), text_item("yes"), text_item("no"), text_item("x"),
        done({}, StopReason::EndTurn, false, std::string(kRequested), std::nullopt)}},
      {"a thought signature beside a call is kept with it, whatever its type",
       {raw(
           R"({"candidates":[{"content":{"parts":[{"functionCall":{"id":"c1","name":"a","args":{"x":1}},"thoughtSignature":"c2ln"},{"functionCall":{"id":"","name":"b","args":null},"thoughtSignature":{"k":[1]}},{"functionCall":{"id":"c3","args":[1]}}]},"finishReason":"STOP"}]})")},
       {tool_call_item("c1", "a", R"({"x":1})", R"({"thoughtSignature":"c2ln"})"),
        tool_call_item("", "b", "null", R"({"thoughtSignature":{"k":[1]}})"), tool_call_item("c3", "", "[1]"),
        done({}, StopReason::ToolUse, false, std::string(kRequested), std::nullopt)}},
      {"a blocked prompt ends the turn without a generation id",
       {gemini_blocked("SAFETY"), gemini_text("never"), gemini_finish("STOP")},
       {error_item(ProviderErrorKind::Moderation, "prompt blocked: SAFETY")}},
      {"an error chunk after text",
       {gemini_text("par"), gemini_error_chunk(500, "Internal error", "INTERNAL"), gemini_finish("STOP")},
       {text_item("par"), error_item(ProviderErrorKind::Server, "Internal error")}},
      {"an error that names no HTTP status is classified by its texts",
       {raw(
           R"({"error":{"code":"x","message":"Resource has been exhausted","status":"RESOURCE_EXHAUSTED"}})")},
       {error_item(ProviderErrorKind::RateLimited, "Resource has been exhausted")}},
      {"a body that ends without a finish reason",
       {gemini_text("par")},
       {text_item("par"), error_item(ProviderErrorKind::Interrupted, "stream ended without finishReason",
                                     std::string(kGeminiResponseId))}},
      {"finish reasons are compared exactly",
       {gemini_finish("stop"), gemini_finish("SAFETY"), gemini_finish("OTHER")},
       {done({}, StopReason::Other, false)}},
      {"only the first candidate is read",
       {raw(
           R"({"candidates":[{"content":{"parts":[{"text":"one"}]},"finishReason":"STOP"},{"content":{"parts":[{"text":"two"}]},"finishReason":"SAFETY"}]})")},
       {text_item("one"), done({}, StopReason::EndTurn, false, std::string(kRequested), std::nullopt)}},
      {"chunks that are no object, no JSON or empty change nothing",
       {raw("[1,2]"), raw("42"), raw("not json"), "data:\n\n",
        raw(R"({"candidates":[],"usageMetadata":[1]})"), gemini_finish("STOP")},
       {done({}, StopReason::EndTurn, false)}},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, which matters because EXPECT_EQ lets the loop go on to
    // the other rows.
    SCOPED_TRACE(c.name);
    // The lists are compared whole, so a missing, surplus or misplaced item fails the row.
    EXPECT_EQ(stream_item_lines(replay(join(c.body), c.images)), stream_item_lines(c.items));
  }
}

// Calls without an id get ids of the turn's own, numbered from 1 with a random UUID; a given id is kept.
TEST(GeminiStream, CallsWithoutAnIdGetOneOfTheirOwn) {
  // The call with an id of its own stands between the two without, to show that it does not
  // advance the counter: the made-up ids are numbered 1 and 2, not 1 and 3.
  auto items =
      replay(join({gemini_function_call("fs_list", "{}"), gemini_function_call("fs_read", "{}", "abc"),
                   gemini_function_call("fs_read", "{}"), gemini_finish("STOP")}));
  // An assertion rather than an expectation, since items[0] to items[3] are read below.
  ASSERT_EQ(items.size(), 4u);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < 3; ++i) {
    // std::get throws if the item is no StreamEvent, and get_if gives null if the event is no tool
    // call, which the next line catches before the pointer is used.
    const auto* call = std::get_if<event::ToolCall>(&std::get<StreamEvent>(items[i]));
    ASSERT_NE(call, nullptr);
    ids.push_back(call->call.id);
  }
  EXPECT_TRUE(std::regex_match(ids[0], std::regex("gemini_1_[0-9a-f]{32}"))) << ids[0];
  EXPECT_EQ(ids[1], "abc");
  EXPECT_TRUE(std::regex_match(ids[2], std::regex("gemini_2_[0-9a-f]{32}"))) << ids[2];
  // Skips the nine characters of "gemini_1_" and "gemini_2_" to compare the UUIDs alone; the whole
  // ids would differ by their number even if the UUIDs were the same.
  EXPECT_NE(ids[0].substr(9), ids[2].substr(9));
  // The service said STOP, but calls were seen, so the turn ends with ToolUse.
  EXPECT_EQ(stream_item_line(items[3]), stream_item_line(done({}, StopReason::ToolUse, false)));
}

// Checks the mapping by itself, without a stream. The last two rows hold the fallback: an unlisted
// reason and a lower-case "stop" both give Other.
TEST(GeminiStream, FinishReasons) {
  struct Case {
    const char* text;
    StopReason reason;
  };
  const Case cases[] = {
      {"STOP", StopReason::EndTurn},
      {"MAX_TOKENS", StopReason::MaxTokens},
      {"SAFETY", StopReason::ContentFilter},
      {"RECITATION", StopReason::ContentFilter},
      {"BLOCKLIST", StopReason::ContentFilter},
      {"PROHIBITED_CONTENT", StopReason::ContentFilter},
      {"SPII", StopReason::ContentFilter},
      {"IMAGE_SAFETY", StopReason::ContentFilter},
      {"MALFORMED_FUNCTION_CALL", StopReason::Other},
      {"stop", StopReason::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tolvar::providers::gemini::gemini_finish_reason(c.text), c.reason);
  }
}

// A turn holds bounded text and calls however long the stream goes on.
TEST(GeminiStream, CapsEndTheTurn) {
  // One piece is 524288 bytes, so 32 of them make exactly 16777216, which still fits, and the 33rd
  // crosses the cap.
  const std::string piece(512 << 10, 'x');
  std::vector<std::string> text;
  for (int i = 0; i < 33; ++i)
    text.push_back(gemini_text(piece, /*thought=*/true));
  auto items = replay(join(text));
  // 32 deltas and the error. A count of 34 would mean that the crossing piece was emitted too, or
  // that the end of the body added a second final item.
  ASSERT_EQ(items.size(), 33u);
  EXPECT_EQ(
      stream_item_line(items.back()),
      stream_item_line(error_item(ProviderErrorKind::Decode, "reasoning text larger than 16777216 bytes",
                                  std::string(kGeminiResponseId))));

  std::vector<std::string> calls;
  // The <= sends one call more than the cap allows. All of them share the id "i", which also shows
  // that calls with equal ids are neither merged nor refused.
  for (std::size_t i = 0; i <= tolvar::providers::kMaxToolCalls; ++i)
    calls.push_back(gemini_function_call("n", "{}", "i"));
  items = replay(join(calls));
  // Every allowed call comes out, and the one beyond the cap gives the error in its place.
  EXPECT_EQ(items.size(), tolvar::providers::kMaxToolCalls + 1);
  EXPECT_EQ(stream_item_line(items.back()),
            stream_item_line(error_item(ProviderErrorKind::Decode, "more than 4096 tool calls",
                                        std::string(kGeminiResponseId))));
}

}  // namespace
