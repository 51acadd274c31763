// The three ways of finding a string's plain run give the same answer, wherever the run starts in
// memory and whatever it holds, and none reads past the end it is given.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "storage/string_run.h"

namespace storage = tolvar::storage;

namespace {

using Finder = storage::StringRun (*)(const char*, const char*);

struct NamedFinder {
  const char* name;
  Finder find;
};

const std::vector<NamedFinder>& fast_finders() {
  static const std::vector<NamedFinder> finders = {
    {"words", storage::detail::plain_string_run_words},
#if defined(__SSE2__)
    {"vectors", storage::detail::plain_string_run_vectors},
#endif
    {"chosen", storage::plain_string_run},
  };
  return finders;
}

// Looks for the run of `text` laid at `offset` bytes into an allocation that ends where the text does,
// so that a read past the end is one past the allocation (which AddressSanitizer reports), with each
// finder, and checks them against the one that reads a byte at a time.
void expect_same_runs(std::string_view text, std::size_t offset) {
  auto buffer = std::make_unique<char[]>(offset + text.size());
  char* start = buffer.get() + offset;
  std::copy(text.begin(), text.end(), start);
  const char* end = start + text.size();
  const storage::StringRun expected = storage::detail::plain_string_run_bytes(start, end);
  for (const NamedFinder& finder : fast_finders()) {
    const storage::StringRun got = finder.find(start, end);
    ASSERT_EQ(got.end - start, expected.end - start) << finder.name << " at offset " << offset;
    ASSERT_EQ(got.has_high, expected.has_high) << finder.name << " at offset " << offset;
  }
}

// Every byte value at every place of texts up to three vectors long, the text laid at every alignment in
// turn, alone and after a byte of 0x80 or above at some place before or after it.
TEST(PlainStringRun, EveryByteAtEveryPlace) {
  for (std::size_t length = 1; length <= 48; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string text(length, 'a');
        text[at] = static_cast<char>(byte);
        const std::size_t offset = (at + static_cast<std::size_t>(byte)) % 16;
        expect_same_runs(text, offset);
        const std::size_t high = (at * 7 + static_cast<std::size_t>(byte)) % length;
        if (high == at) continue;
        text[high] = static_cast<char>(0x80 + byte % 0x80);
        expect_same_runs(text, 15 - offset);
      }
    }
  }
}

// Random texts drawn mostly from the bytes that matter (the three that end a run, the edges of the
// control range, high bytes) and of every length up to a few vectors, at every alignment.
TEST(PlainStringRun, RandomTextsAtEveryAlignment) {
  const std::string alphabet = std::string("aZ ~\x7f\"\\\x1f\x01\t\n", 11) + std::string(1, '\0') +
                               "\x80\xbf\xc3\xa9\xe2\x82\xac\xed\xa0\xf4\x90\xfe\xff";
  std::mt19937_64 random(63);
  for (int round = 0; round < 20000; ++round) {
    const std::size_t length = random() % 80;
    // Long plain stretches too, so that runs end late.
    const std::size_t plain_odds = 1 + random() % 64;
    std::string text;
    for (std::size_t k = 0; k < length; ++k)
      text.push_back(random() % plain_odds != 0 ? static_cast<char>('a' + random() % 26)
                                                : alphabet[random() % alphabet.size()]);
    for (std::size_t offset = 0; offset < 16; ++offset)
      expect_same_runs(text, offset);
    // And from every place of the text on, as the scanner asks after each escape.
    for (std::size_t from = 1; from < text.size(); ++from)
      expect_same_runs(std::string_view(text).substr(from), round % 16);
  }
}

}  // namespace
