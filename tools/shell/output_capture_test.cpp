/*
 * Checks the capture through its rendered text and through its head, tail and total. Hand-written
 * tables pin the marker, the ring's wrapping, cut characters and the split of the budget, while a
 * randomised test compares the capture with slices of the whole stream. The last test runs one
 * large chunk through a realistic limit.
 */
#include "tools/shell/output_capture.h"

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tolvar::tools::shell::OutputCapture;

// Feeds the chunks in order to a fresh capture, so cases differ only in limit and chunk
// boundaries.
std::string render(std::uint64_t limit, const std::vector<std::string_view>& chunks) {
  OutputCapture capture(limit);
  for (std::string_view chunk : chunks)
    capture_append(capture, chunk);
  return render_capped_output(capture);
}

// In the case that wraps many times the tail holds 4 bytes: "1234" becomes "5634", "5674", "9678"
// and then "9XY8" with its oldest byte at index 3, which reads back as "89XY".
TEST(OutputCapture, KeepsHeadAndTailAndCountsWhatItDrops) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::vector<std::string_view> chunks;
    std::string_view rendered;
  };
  const Case cases[] = {
      {"nothing", 8, {}, ""},
      {"less than the limit", 8, {"abc"}, "abc"},
      {"exactly the limit: no marker", 8, {"abcdefgh"}, "abcdefgh"},
      {"one byte over", 8, {"abcdefghi"}, "abcd\n… [1 bytes omitted] …\nfghi"},
      {"in one chunk", 8, {"abcdefghij"}, "abcd\n… [2 bytes omitted] …\nghij"},
      {"byte by byte",
       8,
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"},
       "abcd\n… [2 bytes omitted] …\nghij"},
      {"a chunk across head and tail", 8, {"ab", "cdef", "ghij"}, "abcd\n… [2 bytes omitted] …\nghij"},
      {"a chunk larger than the tail", 8, {"abcd", "123456789"}, "abcd\n… [5 bytes omitted] …\n6789"},
      {"the ring wraps many times",
       8,
       {"abcd", "12", "34", "56", "7", "89", "XY"},
       "abcd\n… [7 bytes omitted] …\n89XY"},
      // An odd limit gives the extra byte to the tail.
      {"odd limit", 5, {"abcdefgh"}, "ab\n… [3 bytes omitted] …\nfgh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.limit, c.chunks), c.rendered);
  }
}

// A character cut by the head's end or the tail's start turns into U+FFFD on its side; whole characters
// stay as they are.
TEST(OutputCapture, ACutCharacterBecomesAReplacementOnEachSide) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::string_view bytes;
    std::string_view rendered;
  };
  // The first case has 7 bytes under a limit of 8, so no marker appears, yet the character is
  // still split because the head takes only 4. In the second, 12 bytes with a limit of 6 leave 3
  // on each side and drop 6.
  const Case cases[] = {
      // "é" is C3 A9: the head ends after C3, the tail starts with A9.
      {"split between head and tail", 8, "abc\xC3\xA9xy", "abc\xEF\xBF\xBD\xEF\xBF\xBDxy"},
      // "€" is E2 82 AC: the tail starts with its last byte.
      {"cut out of the middle", 6,
       "a\xC3\xA9z\xE2\x82\xAC\xE2\x82\xAC"
       "bc",
       "a\xC3\xA9\n… [6 bytes omitted] …\n\xEF\xBF\xBD"
       "bc"},
      {"whole characters on both sides", 4, "\xC3\xA9..\xC3\xA9",
       "\xC3\xA9\n… [2 bytes omitted] …\n\xC3\xA9"},
      {"not UTF-8 at all", 8, "\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.limit, {c.bytes}), c.rendered);
  }
}

// However the stream is cut into chunks, the capture holds exactly its first ⌊limit/2⌋ bytes and the
// last of the rest, as cut from the whole stream at once.
TEST(OutputCapture, ChunkingDoesNotMatter) {
  // The fixed seed makes every run draw the same streams and chunk sizes, so a failure can be
  // repeated.
  std::mt19937 random(20260101);
  for (int round = 0; round < 300; ++round) {
    // Limits run from 1 to 64; a limit of 1 leaves the head no room and gives its single byte to
    // the tail.
    const std::uint64_t limit = 1 + random() % 64;
    std::string stream(random() % 400, '\0');
    for (char& byte : stream)
      byte = static_cast<char>('a' + random() % 26);
    OutputCapture capture(limit);
    for (std::size_t at = 0; at < stream.size();) {
      // A size of 0 is possible: it appends an empty chunk, which must change nothing, and the
      // loop draws again.
      const std::size_t size = std::min<std::size_t>(stream.size() - at, random() % 80);
      capture_append(capture, std::string_view(stream).substr(at, size));
      at += size;
    }
    SCOPED_TRACE(testing::Message() << "limit " << limit << ", " << stream.size() << " bytes");
    const std::size_t head = std::min<std::size_t>(stream.size(), limit / 2);
    // Counted from what the head left over, so a short stream is not expected twice: 4 bytes with
    // a limit of 5 give 2 and 2.
    const std::size_t tail = std::min<std::size_t>(stream.size() - head, limit - limit / 2);
    EXPECT_EQ(capture.total(), stream.size());
    EXPECT_EQ(capture.head(), stream.substr(0, head));
    EXPECT_EQ(capture.tail(), stream.substr(stream.size() - tail));
  }
}

TEST(OutputCapture, LimitsSplitTheBudgetThreeToOne) {
  struct Case {
    std::uint64_t cap;
    std::uint64_t stdout_limit;
    std::uint64_t stderr_limit;
  };
  // Caps of 0 and 100 are raised to 1024. UINT64_MAX leaves a remainder of 3 when divided by 4,
  // which adds 3 * 3 / 4 = 2 to the standard output share.
  const Case cases[] = {
      {65536, 49152, 16384}, {0, 768, 256},    {100, 768, 256},
      {1024, 768, 256},      {1027, 770, 256}, {UINT64_MAX, UINT64_MAX / 4 * 3 + 2, UINT64_MAX / 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    const auto limits = tolvar::tools::shell::capture_limits(c.cap);
    EXPECT_EQ(limits.stdout_limit, c.stdout_limit);
    EXPECT_EQ(limits.stderr_limit, c.stderr_limit);
  }
}

// Consecutive numbers make the text differ from place to place, so a cut at the wrong offset
// shows. Each half of 49152 is 24576, and 100000 - 49152 = 50848 bytes are dropped.
TEST(OutputCapture, TheDefaultStandardOutputCapOn100000Bytes) {
  std::string stream;
  for (int i = 0; stream.size() < 100000; ++i)
    stream += std::to_string(i) + "\n";
  stream.resize(100000);
  OutputCapture capture(49152);
  capture_append(capture, stream);
  EXPECT_EQ(render_capped_output(capture),
            stream.substr(0, 24576) + "\n… [50848 bytes omitted] …\n" + stream.substr(100000 - 24576));
}

}  // namespace
