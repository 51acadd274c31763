/*
 * Checks that event-stream decoding gives the same events or the same error however a body is
 * split into chunks. The first two tests, one over a table of inline bodies and one over fixture
 * files, go through expect_same_at_every_split, which replays a body under many cuts. Each replay
 * uses a fresh decoder, feeds the pieces in order and flushes at the end unless a feed failed. The
 * remaining tests drive a decoder by hand to pin the default caps, the exact error messages and
 * the state left after a failure or a flush.
 */
#include "providers/sse_decoder.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/matchers.h"

namespace tolvar::providers {
// GoogleTest finds PrintTo by argument-dependent lookup, so the printers must sit in the namespace
// of the types they print; in the unnamed namespace below they would not be picked up.
void PrintTo(const SseEvent& e, std::ostream* os) {
  *os << "{data: " << ::testing::PrintToString(e.data)
      << ", event: " << (e.event ? ::testing::PrintToString(*e.event) : std::string("none")) << "}";
}
void PrintTo(const SseError& e, std::ostream* os) {
  *os << "{kind: " << static_cast<int>(e.kind) << ", message: " << ::testing::PrintToString(e.message) << "}";
}
}  // namespace tolvar::providers

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using tolvar::providers::kMaxSseEventDataBytes;
using tolvar::providers::kMaxSseLineBytes;
using tolvar::providers::sse_feed;
using tolvar::providers::sse_flush;
using tolvar::providers::SseDecoder;
using tolvar::providers::SseError;
using tolvar::providers::SseEvent;
using tolvar::providers::SseLimits;
using tolvar::testing::HasError;
using tolvar::testing::IsOk;
using tolvar::testing::IsOkAndHolds;

SseEvent ev(std::string data, std::optional<std::string> name = std::nullopt) {
  return SseEvent{std::move(data), std::move(name)};
}

// What one reply body decodes to: the events of the feeds, then the event of the flush, or the error
// that ended decoding (the caller ends the turn then and never flushes).
struct Outcome {
  std::vector<SseEvent> fed;
  std::optional<SseEvent> flushed = std::nullopt;
  // Just the kind is kept, so the split checks do not compare message texts; the cap tests further
  // down do that.
  std::optional<SseError::Kind> error = std::nullopt;

  bool operator==(const Outcome&) const = default;
  friend void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "fed " << ::testing::PrintToString(o.fed) << ", flushed " << ::testing::PrintToString(o.flushed)
        << ", error " << (o.error ? std::to_string(static_cast<int>(*o.error)) : std::string("none"));
  }
};

// Feeds `body` cut at the given offsets (ascending), as a stream task would, then flushes.
Outcome decode(std::string_view body, const std::vector<std::size_t>& cuts, SseLimits limits = {}) {
  SseDecoder decoder(limits);
  Outcome out;
  std::size_t from = 0;
  // The end of the body is added as the last cut, so no cuts means one chunk. A cut at 0 or at the
  // body's size yields an empty chunk, which must change nothing.
  std::vector<std::size_t> ends = cuts;
  ends.push_back(body.size());
  for (std::size_t to : ends) {
    auto fed = sse_feed(decoder, body.substr(from, to - from), out.fed);
    // Events completed before the failure stay in `out.fed`, so a case can expect both events and
    // an error.
    if (!fed) {
      out.error = fed.error().kind;
      return out;
    }
    from = to;
  }
  // A flush can fail as well: with a data cap of 4, "data: ab\ndata: cd" feeds without error, and
  // the unfinished second line crosses the cap here.
  auto flushed = sse_flush(decoder);
  if (!flushed)
    out.error = flushed.error().kind;
  else
    out.flushed = *flushed;
  return out;
}

// Checks that `body` decodes to `expected` in one chunk, cut in two at every byte offset, one byte at a
// time, and cut at random places.
void expect_same_at_every_split(std::string_view body, const Outcome& expected, SseLimits limits = {}) {
  EXPECT_EQ(decode(body, {}, limits), expected) << "in one chunk";
  // Both ends are included, so the decoder also meets an empty first chunk and an empty last one.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    const Outcome got = decode(body, {cut}, limits);
    if (got != expected) {
      ADD_FAILURE() << "cut at offset " << cut << ": got " << ::testing::PrintToString(got);
      // Stops at the first bad offset, since one fault tends to break many neighbouring cuts.
      return;
    }
  }
  std::vector<std::size_t> every_byte;
  // Starts at 1 and stops before the size because decode adds the final cut itself: "abc" gets
  // cuts 1 and 2, giving "a", "b" and "c".
  for (std::size_t i = 1; i < body.size(); ++i)
    every_byte.push_back(i);
  EXPECT_EQ(decode(body, every_byte, limits), expected) << "one byte at a time";

  // The fixed seed makes a failing round come back on the next run.
  std::mt19937 random(12345);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::size_t> cuts;
    // Steps of at least 1 keep the cuts strictly ascending, as decode needs. A body shorter than
    // the first step gets no cut at all, so short bodies rely on the exhaustive loops above.
    std::uniform_int_distribution<std::size_t> step(1, 40);
    for (std::size_t at = step(random); at < body.size(); at += step(random))
      cuts.push_back(at);
    const Outcome got = decode(body, cuts, limits);
    if (got != expected) {
      ADD_FAILURE() << "random cuts " << ::testing::PrintToString(cuts) << ": got "
                    << ::testing::PrintToString(got);
      return;
    }
  }
}

// U+FFFD takes three bytes in UTF-8, which matters where the data cap is measured on decoded text.
const std::string kReplacement = "\xEF\xBF\xBD";

struct Case {
  std::string_view what;
  std::string body;
  Outcome expected;
  SseLimits limits = {};
};

TEST(SseDecoder, FollowsTheFieldRulesAtEverySplit) {
  // The braces of an expected value follow the member order of Outcome: {{ev("x")}} sets the fed
  // events, {{}, ev("x")} the flushed one and {{}, {}, kind} the error. With max_line_bytes at 9,
  // "data: 123" is 9 bytes and passes, while its CR LF form is 10 and fails. With
  // max_event_data_bytes at 4, "ab\nc" fits, "ab\ncd" is 5, six empty data lines make 5 joins, and
  // two replacement characters take 6.
  const Case cases[] = {
      {"two data lines join with a line feed", "data: a\ndata: b\n\n", {{ev("a\nb")}}},
      {"an event name without data is forgotten", "event: ping\n\ndata: x\n\n", {{ev("x")}}},
      {"the event name goes with the data", "event: delta\ndata: {}\n\n", {{ev("{}", "delta")}}},
      {"the last event name wins", "event: a\nevent: b\ndata: x\n\n", {{ev("x", "b")}}},
      {"an empty event name is a name", "event\ndata: x\n\n", {{ev("x", "")}}},
      {"no space after the colon keeps the whole value", "data:x y\n\n", {{ev("x y")}}},
      {"only one leading space is removed", "data:  x\n\n", {{ev(" x")}}},
      {"only the first colon splits", "data: a: b:c\n\n", {{ev("a: b:c")}}},
      {"a field name alone is an empty value", "data\n\n", {{ev("")}}},
      {"empty data lines still join", "data\ndata:\ndata: \n\n", {{ev("\n\n")}}},
      {"comment lines are ignored", ": keep-alive\n:\n:data: x\ndata: y\n\n", {{ev("y")}}},
      {"id, retry and unknown fields are ignored",
       "id: 1\nretry: 10\nDATA: no\n data: no\nfoo: bar\ndata: y\n\n",
       {{ev("y")}}},
      {"CR LF endings", "event: e\r\ndata: a\r\ndata: b\r\n\r\n", {{ev("a\nb", "e")}}},
      {"a bare CR stays in the line", "data: a\rb\n\n", {{ev("a\rb")}}},
      {"only one CR before the line feed goes", "data: a\r\r\n\n", {{ev("a\r")}}},
      {"several events in one body keep their order",
       "data: 1\n\ndata: 2\n\nevent: t\ndata: 3\n\n",
       {{ev("1"), ev("2"), ev("3", "t")}}},
      {"blank lines without data produce nothing", "\n\n\r\n\n", {}},
      {"a multi-byte character survives any cut",
       "data: \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n\n",
       {{ev("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")}}},
      {"malformed UTF-8 becomes U+FFFD",
       "data: a\xFF"
       "b\xE2\x82\n\n",
       {{ev("a" + kReplacement + "b" + kReplacement)}}},
      {"a last data line without a line feed comes from the flush",
       "data: a\n\ndata: b",
       {{ev("a")}, ev("b")}},
      {"the flush dispatches collected data", "event: e\ndata: b\n", {{}, ev("b", "e")}},
      {"the flush removes every trailing CR", "data: b\r\r\r", {{}, ev("b")}},
      {"a character cut off by the end of the body", "data: \xE2\x82", {{}, ev(kReplacement)}},
      {"a body ending on a blank line leaves nothing to flush", "data: a\n\n", {{ev("a")}}},
      {"an empty body", "", {}},
      {"a flushed event name alone is forgotten", "event: e", {}},
      {"a flushed comment", "data: a\n: bye", {{}, ev("a")}},
      // The caps, lowered: a line is measured in bytes before its line feed.
      {"a line at the cap", "data: 123\n\n", {{ev("123")}}, {.max_line_bytes = 9}},
      {"a line past the cap, after an event",
       "data: 1\n\ndata: 1234\n\n",
       {{ev("1")}, {}, SseError::Kind::LineTooLong},
       {.max_line_bytes = 9}},
      {"the CR of a CR LF counts toward the line",
       "data: 123\r\n\r\n",
       {{}, {}, SseError::Kind::LineTooLong},
       {.max_line_bytes = 9}},
      {"an unfinished line past the cap",
       "data: 1234",
       {{}, {}, SseError::Kind::LineTooLong},
       {.max_line_bytes = 9}},
      {"data at the cap, joins included",
       "data: ab\ndata: c\n\n",
       {{ev("ab\nc")}},
       {.max_event_data_bytes = 4}},
      {"data past the cap by its join",
       "data: ab\ndata: cd\n\n",
       {{}, {}, SseError::Kind::EventDataTooLarge},
       {.max_event_data_bytes = 4}},
      {"empty data lines count their joins",
       "data\ndata\ndata\ndata\ndata\ndata\n\n",
       {{}, {}, SseError::Kind::EventDataTooLarge},
       {.max_event_data_bytes = 4}},
      {"the cap is for one event, not the stream",
       "data: abcd\n\ndata: abcd\n\n",
       {{ev("abcd"), ev("abcd")}},
       {.max_event_data_bytes = 4}},
      {"replacement characters count as decoded text",
       "data: \xFF\xFF\n\n",
       {{}, {}, SseError::Kind::EventDataTooLarge},
       {.max_event_data_bytes = 4}},
      {"the flush can cross the data cap",
       "data: ab\ndata: cd",
       {{}, {}, SseError::Kind::EventDataTooLarge},
       {.max_event_data_bytes = 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_same_at_every_split(c.body, c.expected, c.limits);
  }
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps CR LF pairs as they are on disk; text mode could translate them on some
  // platforms. A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Null means no event. A missing "data" becomes empty text, and an "event" that is absent or not a
// string leaves the name unset, which differs from an empty name.
std::optional<SseEvent> event_from_json(const nlohmann::json& j) {
  if (j.is_null()) return std::nullopt;
  SseEvent e;
  e.data = j.value("data", "");
  if (j.contains("event") && j["event"].is_string()) e.event = j["event"].get<std::string>();
  return e;
}

std::filesystem::path fixture_dir() {
  // Without the variable the path is relative, so the test must then run from the directory that
  // holds testdata.
  const char* root = std::getenv("TOLVAR_SOURCE_DIR");
  return root ? std::filesystem::path(root) / "providers/testdata/sse"
              : std::filesystem::path("testdata/sse");
}

// Recorded reply bodies in the shapes the three wire formats use, and one that gathers the format's
// corner cases; each X.txt has its expected events, written by hand, in X.events.json.
TEST(SseDecoder, FixturesDecodeTheSameAtEverySplit) {
  std::error_code ec;
  std::vector<std::filesystem::path> bodies;
  for (const auto& entry : std::filesystem::directory_iterator(fixture_dir(), ec))
    if (entry.path().extension() == ".txt") bodies.push_back(entry.path());
  // On an error the iterator equals the end and the loop above is skipped, so the cause has to be
  // reported here, ahead of the emptiness check.
  ASSERT_FALSE(ec) << ec.message() << " in " << fixture_dir();
  // Without this an empty directory would pass with nothing checked.
  ASSERT_THAT(bodies, Not(IsEmpty()));
  // Directory order is unspecified; sorting keeps the order of failures stable.
  std::sort(bodies.begin(), bodies.end());

  for (const auto& path : bodies) {
    SCOPED_TRACE(path.filename().string());
    auto expected_path = path;
    // Replaces just the last extension: X.txt becomes X.events.json.
    expected_path.replace_extension(".events.json");
    // With exceptions off, bad JSON gives a discarded value, which is not an object, so the next
    // assertion also catches a missing or broken file.
    const auto json = nlohmann::json::parse(read_file(expected_path), nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(json.is_object()) << "cannot read " << expected_path;
    Outcome expected;
    // Both "fed" and "flushed" must be present, as indexing a const object does not create a
    // missing key. Entries of "fed" must not be null, since the result is dereferenced.
    for (const auto& e : json["fed"])
      expected.fed.push_back(*event_from_json(e));
    expected.flushed = event_from_json(json["flushed"]);

    expect_same_at_every_split(read_file(path), expected);
  }
}

TEST(SseDecoder, LineCapIsOneMebibyteAndFailsBeforeTheLineEnds) {
  // A line of exactly the cap is fine.
  {
    SseDecoder decoder;
    std::vector<SseEvent> events;
    // "data: " takes 6 bytes, so the whole line is exactly kMaxSseLineBytes.
    const std::string value(kMaxSseLineBytes - 6, 'v');
    EXPECT_THAT(sse_feed(decoder, "data: " + value + "\n\n", events), IsOk());
    EXPECT_THAT(events, ElementsAre(ev(value)));
  }
  // A peer that streams a line without end is stopped as soon as the line passes the cap, while the
  // event completed earlier in the same chunk is still handed out.
  SseDecoder decoder;
  std::vector<SseEvent> events;
  // Leaves the open line one byte below the cap; the next "x" reaches it and is accepted, and the
  // one after that exceeds it.
  ASSERT_THAT(sse_feed(decoder, "data: ok\n\n" + std::string(kMaxSseLineBytes - 1, 'x'), events), IsOk());
  EXPECT_THAT(events, ElementsAre(ev("ok")));
  ASSERT_THAT(sse_feed(decoder, "x", events), IsOk());
  const SseError too_long{SseError::Kind::LineTooLong, "event-stream line longer than 1048576 bytes"};
  EXPECT_THAT(sse_feed(decoder, "x", events), HasError(too_long));

  // The decoder is spent: the same error again, nothing more decoded.
  events.clear();
  // The leading line feeds would end the long line and "later" would form a full event, so this
  // shows that the failure sticks.
  EXPECT_THAT(sse_feed(decoder, "\n\ndata: later\n\n", events), HasError(too_long));
  EXPECT_THAT(events, IsEmpty());
  EXPECT_THAT(sse_flush(decoder), HasError(too_long));
}

TEST(SseDecoder, EventDataCapIsSixteenMebibytes) {
  // Sixteen data lines of exactly the line cap, one short one and their sixteen joins make exactly the
  // cap; one more (empty) data line crosses it with its join.
  const std::string full_line = "data:" + std::string(kMaxSseLineBytes - 5, 'd') + "\n";
  std::string body;
  for (int i = 0; i < 16; ++i)
    body += full_line;
  body += "data:" + std::string(64, 'd') + "\n";
  // In numbers: 16 * 1048571 = 16777136, plus 64 is 16777200, plus 16 joins is 16777216. Seventeen
  // lines have sixteen joins.
  ASSERT_EQ(16 * (kMaxSseLineBytes - 5) + 64 + 16, kMaxSseEventDataBytes);

  {
    SseDecoder decoder;
    std::vector<SseEvent> events;
    ASSERT_THAT(sse_feed(decoder, body + "\n", events), IsOk());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data.size(), kMaxSseEventDataBytes);
  }
  SseDecoder decoder;
  std::vector<SseEvent> events;
  // The bare "data" line adds no text, but its join brings the total to 16777217.
  EXPECT_THAT(sse_feed(decoder, body + "data\n\n", events),
              HasError(SseError{SseError::Kind::EventDataTooLarge,
                                "event-stream event data larger than 16777216 bytes"}));
  EXPECT_THAT(events, IsEmpty());
}

TEST(SseDecoder, FlushComesOnceAndLeavesTheDecoderEmpty) {
  SseDecoder decoder;
  std::vector<SseEvent> events;
  ASSERT_THAT(sse_feed(decoder, "event: e\ndata: a", events), IsOk());
  // The last line has no line feed yet, so nothing can be dispatched before the flush.
  EXPECT_THAT(events, IsEmpty());
  EXPECT_THAT(sse_flush(decoder), IsOkAndHolds(std::optional<SseEvent>(ev("a", "e"))));
  // A second flush succeeds with no event: neither the data nor the name "e" survives the first.
  EXPECT_THAT(sse_flush(decoder), IsOkAndHolds(std::optional<SseEvent>()));
}

}  // namespace
