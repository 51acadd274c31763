// The Anthropic stream dialect over whole event-stream bodies, fed through the decoder as the stream task
// feeds them: the items of each transcript, in order, and nothing after the final one.

#include "providers/anthropic/anthropic_stream.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/anthropic_wire.h"
#include "testing/stream_items.h"

namespace {

using tolvar::providers::StopReason;
using tolvar::providers::StreamItem;
using tolvar::providers::anthropic::AnthropicStreamState;
using tolvar::records::ProviderErrorKind;
using namespace tolvar::testing;

// Differs from the model that the message_start helper reports, so an expected Done shows which of
// the two names was used.
constexpr std::string_view kRequested = "claude-asked";
// Gives 300 cache writes in total and 100 one-hour ones but no five-minute figure, so the mapping
// has to derive 300 - 100 = 200. The output count of 1 is there to be overwritten by the 57 of a
// later message_delta.
constexpr std::string_view kUsage1200 =
    R"({"input_tokens":1200,"cache_read_input_tokens":800,"cache_creation_input_tokens":300,"cache_creation":{"ephemeral_1h_input_tokens":100},"output_tokens":1})";

// The items of `body` for a turn whose request held `images` images, the body fed in one piece.
std::vector<StreamItem> replay(const std::string& body, std::uint32_t images = 0) {
  // A new state for each body, since one state serves a single turn and ignores events after its
  // end.
  AnthropicStreamState state(std::string(kRequested), images);
  return replay_body(state, body);
}

std::string join(const std::vector<std::string>& pieces) {
  std::string body;
  for (const std::string& piece : pieces)
    body += piece;
  return body;
}

// The defaults describe a turn opened by the plain message_start() helper: its model, its id, and
// usage that was reported. Cases without that event, or with another model or id, have to pass
// their own values. Counts left out of `usage` are expected as 0.
StreamItem done(UsageCounts usage, StopReason stop = StopReason::EndTurn,
                std::string model = std::string(kAnthropicModel),
                std::optional<std::string> id = std::string(kAnthropicMessageId), bool reported = true) {
  return done_item(usage, std::move(model), std::move(id), reported, stop);
}

// Each case lists the pieces of a body and the full sequence of items expected from it. The
// comparison covers the whole list, so an item too many, such as text after an error, fails just
// as a missing one does.
TEST(AnthropicStream, Transcripts) {
  struct Case {
    const char* name;
    std::vector<std::string> body;
    std::vector<StreamItem> items;
    // Last in the struct so that cases can leave it out. The one case that sets it expects the
    // same 3 in the usage of its Done, even though its stream reports no usage.
    std::uint32_t images = 0;
  };
  // The case with unstopped blocks shows the two orders at work: index 2 starts before index 1, so
  // the deltas come out as 2, 1, 2, but message_stop walks the ordered map and completes toolu_a
  // at index 1 before toolu_b at index 2. Where the plain message_start() is used, the expected
  // counts of 10 input and 1 output tokens are that helper's own. A following message_delta with 9
  // output tokens changes just the output and leaves the 10 in place.
  const Case cases[] = {
      {"usage merged from message_start and message_delta, with both cache-write durations",
       {message_start(kAnthropicMessageId, kAnthropicModel, kUsage1200), text_block_start(0),
        anthropic_ping(), text_delta(0, "Hel"), text_delta(0, "lo"), block_stop(0),
        message_delta("end_turn", R"({"output_tokens":57})"), message_stop()},
       {text_item("Hel"), text_item("lo"),
        done({.input = 1200, .cached = 800, .write_5m = 200, .write_1h = 100, .output = 57})}},
      {"the service's own five-minute figure wins, and a null never wipes a count",
       {message_start(
            kAnthropicMessageId, kAnthropicModel,
            R"({"input_tokens":1200,"cache_creation_input_tokens":300,"cache_creation":{"ephemeral_5m_input_tokens":250,"ephemeral_1h_input_tokens":100}})"),
        message_delta("end_turn", R"({"input_tokens":null,"output_tokens":57})"), message_stop()},
       {done({.input = 1200, .write_5m = 250, .write_1h = 100, .output = 57})}},
      {"counts that are no non-negative integers count 0",
       {message_start(
            kAnthropicMessageId, kAnthropicModel,
            R"({"input_tokens":12.0,"cache_read_input_tokens":-3,"cache_creation_input_tokens":"9","output_tokens":1e2})"),
        message_stop()},
       {done({})}},
      {"no usage and no message_start: the request's model, no id, the request's images",
       {R"(data: {"type":"message_stop"})"
        "\n\n"},
       {done({.images = 3}, StopReason::EndTurn, std::string(kRequested), std::nullopt, false)},
       3},
      {"a tool call streamed in fragments comes out whole at its block's stop",
       {message_start(), tool_use_block_start(1, "toolu_1", "fs_read"), input_json_delta(1, R"({"pa)"),
        input_json_delta(1, R"(th":)"), input_json_delta(1, R"("a.txt"})"), block_stop(1),
        message_delta("tool_use", R"({"output_tokens":9})"), message_stop()},
       {tool_call_delta_item(1, "toolu_1", "fs_read", ""),
        tool_call_delta_item(1, std::nullopt, std::nullopt, R"({"pa)"),
        tool_call_delta_item(1, std::nullopt, std::nullopt, R"(th":)"),
        tool_call_delta_item(1, std::nullopt, std::nullopt, R"("a.txt"})"),
        tool_call_item("toolu_1", "fs_read", R"({"path":"a.txt"})"),
        done({.input = 10, .output = 9}, StopReason::ToolUse)}},
      {"blocks never stopped finish at message_stop in index order; no fragments give {}",
       {message_start(), tool_use_block_start(2, "toolu_b", "shell_exec"),
        tool_use_block_start(1, "toolu_a", "fs_list"), input_json_delta(2, "not json"), message_stop()},
       {tool_call_delta_item(2, "toolu_b", "shell_exec", ""),
        tool_call_delta_item(1, "toolu_a", "fs_list", ""),
        tool_call_delta_item(2, std::nullopt, std::nullopt, "not json"),
        tool_call_item("toolu_a", "fs_list", "{}"),
        tool_call_item("toolu_b", "shell_exec", R"({"__invalid_json":"not json"})"),
        done({.input = 10, .output = 1})}},
      {"fragments for an index without a tool_use block are passed on and make no call",
       {message_start(), text_block_start(0), input_json_delta(0, "{}"), input_json_delta(5, "{}"),
        block_stop(0), message_stop()},
       {tool_call_delta_item(0, std::nullopt, std::nullopt, "{}"),
        tool_call_delta_item(5, std::nullopt, std::nullopt, "{}"), done({.input = 10, .output = 1})}},
      {"a block started again under an open index replaces it without a word",
       {message_start(), tool_use_block_start(0, "toolu_x", "fs_read"), text_block_start(0), block_stop(0),
        message_stop()},
       {tool_call_delta_item(0, "toolu_x", "fs_read", ""), done({.input = 10, .output = 1})}},
      {"empty texts: none for a block's start, an empty delta for a delta",
       {message_start(), text_block_start(0, ""), text_delta(0, ""), text_block_start(1, "Hi"),
        message_stop()},
       {text_item(""), text_item("Hi"), done({.input = 10, .output = 1})}},
      {"thinking deltas are reasoning; a thinking block's opening text is not sent",
       {message_start(),
        R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"secret","text":"x"}})"
        "\n\n",
        thinking_delta(0, "Let me see"),
        R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"abc"}})"
        "\n\n",
        block_stop(0), message_stop()},
       {reasoning_item("Let me see"), done({.input = 10, .output = 1})}},
      {"stop reasons, the last one winning",
       {message_start(), message_delta("end_turn", "{}"), message_delta("refusal", "{}"), message_stop()},
       {done({.input = 10, .output = 1}, StopReason::ContentFilter)}},
      {"an error event ends the turn with the message id, and nothing follows it",
       {message_start(), text_block_start(0), text_delta(0, "par"),
        anthropic_error_event("overloaded_error", "Overloaded"), text_delta(0, "never"), message_stop()},
       {text_item("par"),
        error_item(ProviderErrorKind::Overloaded, "Overloaded", std::string(kAnthropicMessageId))}},
      {"an error event without an error member is read whole",
       {R"(data: {"type":"error","message":"bad things","code":"rate_limit_error"})"
        "\n\n"},
       {error_item(ProviderErrorKind::RateLimited, "bad things")}},
      {"a body that ends before message_stop",
       {message_start(), text_block_start(0), text_delta(0, "par")},
       {text_item("par"), error_item(ProviderErrorKind::Interrupted, "stream ended before message_stop",
                                     std::string(kAnthropicMessageId))}},
      {"the event's name stands in for a missing type; data that is no JSON is dropped",
       {"event: message_start\ndata: {\"message\":{\"id\":\"msg_9\",\"model\":\"claude-z\"}}\n\n",
        "event: content_block_delta\ndata: "
        "{\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}\n\n",
        "event: message_stop\ndata: not json\n\n", "event: message_stop\ndata:\n\n",
        "event: message_stop\ndata: {}\n\n"},
       {text_item("a"), done({}, StopReason::EndTurn, "claude-z", "msg_9", false)}},
      {"a second message_start replaces the model and id and merges its usage",
       {message_start("msg_a", "claude-a", R"({"input_tokens":5,"output_tokens":1})"),
        message_start("msg_b", "claude-b", R"({"output_tokens":2})"), message_stop()},
       {done({.input = 5, .output = 2}, StopReason::EndTurn, "claude-b", "msg_b")}},
      {"a message_start without a message forgets the model and the id",
       {message_start("msg_a", "claude-a"),
        R"(data: {"type":"message_start"})"
        "\n\n",
        message_stop()},
       {done({.input = 10, .output = 1}, StopReason::EndTurn, std::string(kRequested), std::nullopt)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both lists are turned into lines of text first, so items are compared by what their lines
    // show, and a mismatch prints as readable text. The pieces are joined into one body, with
    // nothing added between them; each piece has to bring its own blank line to end its event.
    EXPECT_EQ(stream_item_lines(replay(join(c.body), c.images)), stream_item_lines(c.items));
  }
}

TEST(AnthropicStream, StopReasons) {
  struct Case {
    const char* text;
    StopReason reason;
  };
  // Covers every text the mapping knows, then two it does not: the upper-case spelling shows that
  // case matters, and the empty text shows that a reason that is present but empty is Other, not
  // the EndTurn used when none was sent.
  const Case cases[] = {
      {"end_turn", StopReason::EndTurn},
      {"stop_sequence", StopReason::EndTurn},
      {"pause_turn", StopReason::EndTurn},
      {"tool_use", StopReason::ToolUse},
      {"max_tokens", StopReason::MaxTokens},
      {"model_context_window_exceeded", StopReason::MaxTokens},
      {"refusal", StopReason::ContentFilter},
      {"END_TURN", StopReason::Other},
      {"", StopReason::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tolvar::providers::anthropic::anthropic_stop_reason(c.text), c.reason);
  }
}

// A turn holds bounded text and calls however long the stream goes on.
TEST(AnthropicStream, CapsEndTheTurn) {
  // Pieces of 512 KiB, as event-stream lines are capped at 1 MiB: the 33rd crosses 16 MiB.
  const std::string piece(512 << 10, 'x');
  // Neither of these two events yields an item, which the count below relies on.
  std::vector<std::string> text{message_start(), text_block_start(0)};
  for (int i = 0; i < 33; ++i)
    text.push_back(text_delta(0, piece));
  auto items = replay(join(text));
  // 32 pieces of 512 KiB make exactly 16 MiB, or 16777216 bytes, which still fits: 32 text items.
  // The 33rd piece goes over and is replaced by the error, none of it being passed on, so the
  // total is 33. This is an ASSERT because items.back() on an empty list would be undefined. The
  // body has no message_stop, yet no second error follows, as the turn is already over.
  ASSERT_EQ(items.size(), 33u);
  EXPECT_EQ(stream_item_line(items.back()),
            stream_item_line(error_item(ProviderErrorKind::Decode, "answer text larger than 16777216 bytes",
                                        std::string(kAnthropicMessageId))));

  std::vector<std::string> calls{message_start()};
  // The bound is inclusive, so one call more than allowed is started.
  for (std::size_t i = 0; i <= tolvar::providers::kMaxToolCalls; ++i) {
    // Index 0 is used again for each call and stopped straight away, so at most one block is open
    // at a time. What ends the turn is therefore the count of calls over the whole turn, not the
    // limit on open blocks.
    calls.push_back(tool_use_block_start(0, "t", "n"));
    calls.push_back(block_stop(0));
  }
  items = replay(join(calls));
  // Each allowed call gives two items, the delta of its start and the complete call of its stop: 2
  // * 4096 = 8192. The start of call 4097 fails before its delta is sent and adds the error as
  // item 8193; the stop after it adds nothing.
  EXPECT_EQ(items.size(), 2 * tolvar::providers::kMaxToolCalls + 1);
  EXPECT_EQ(stream_item_line(items.back()),
            stream_item_line(error_item(ProviderErrorKind::Decode, "more than 4096 tool calls",
                                        std::string(kAnthropicMessageId))));
}

}  // namespace
