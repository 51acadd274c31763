// How far a text's window had read when another program changed the keyboard map, and what the failure
// says of it.

#include "computer-use/x11/text_under_map.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace x11 = tolvar::computer_use::x11;

constexpr char kTail[] = ", which it may read as other characters";

// Each case feeds its parts and then its changes to a fresh TextUnderMap and compares the whole
// message, for both values of `rest`.
TEST(TextUnderMap, AChangeUnderUnreadStrokesStopsTheTextSayingHowFarItWasRead) {
  struct Case {
    const char* what;
    // The parts that went out: stroke number and the characters typed with it.
    std::vector<std::pair<std::uint64_t, std::size_t>> parts;
    // How far the window had read at each change, in order.
    std::vector<std::uint64_t> changes;
    // None when no failure is expected, otherwise the message up to where the wording for `rest`
    // goes in.
    std::optional<std::string> failure;
  };
  // Character counts are running totals, so in the third case 54 - 30 gives the 24 unread ones. In
  // the last case the change at 5 is kept; had the one at 4 replaced it, the message would say
  // that nothing was read.
  const Case cases[] = {
      {"nothing typed yet", {}, {0}, std::nullopt},
      {"all of it read before the change", {{5, 24}, {6, 30}}, {6}, std::nullopt},
      {"the last part unread",
       {{5, 24}, {6, 30}, {7, 54}},
       {6},
       "the keyboard map changed under the text after 30 characters: another program changed it while the "
       "window \"Editor\" had not yet read the 24 characters typed after them" +
           std::string(kTail)},
      {"none of it read",
       {{5, 24}, {6, 25}},
       {4},
       "the keyboard map changed under the text before any of it was read: another program changed it while "
       "the window \"Editor\" had not yet read the 25 characters typed of it" +
           std::string(kTail)},
      {"only the first change under unread strokes counts",
       {{5, 24}, {6, 48}},
       {5, 4},
       "the keyboard map changed under the text after 24 characters: another program changed it while the "
       "window \"Editor\" had not yet read the 24 characters typed after them" +
           std::string(kTail)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    x11::TextUnderMap text;
    text.begin();
    for (const auto& [serial, characters] : c.parts)
      text.typed(serial, characters);
    for (const std::uint64_t read : c.changes)
      text.changed(read);
    const auto failure = text.failure("the window \"Editor\"", /*rest=*/false);
    if (!c.failure) {
      EXPECT_EQ(failure, std::nullopt);
      continue;
    }
    EXPECT_EQ(failure, *c.failure + ". Look at what arrived before typing the rest again");
    // Asking does not use up the recorded change, so the same object can answer again with the
    // other flag.
    EXPECT_EQ(text.failure("the window \"Editor\"", /*rest=*/true),
              *c.failure +
                  "; the rest of the text was not typed. Look at what arrived before typing the rest "
                  "again");
  }
}

// Takes one object through its states in order: never begun, begun and changed, begun again,
// ended.
TEST(TextUnderMap, ATextThatEndedOrBeganAnewForgetsTheChange) {
  x11::TextUnderMap text;
  // Before begin() this stroke is not recorded, so the change after it finds nothing unread.
  text.typed(3, 10);
  text.changed(0);
  EXPECT_FALSE(text.active());
  EXPECT_EQ(text.failure("w", false), std::nullopt);
  text.begin();
  text.typed(3, 10);
  // Stroke 3 is the last one out: having read 2 leaves it unread, having read 3 does not.
  EXPECT_TRUE(text.unread(2));
  EXPECT_FALSE(text.unread(3));
  text.changed(2);
  ASSERT_NE(text.failure("w", false), std::nullopt);
  // No end() comes first, which shows that begin() alone clears the change.
  text.begin();
  EXPECT_EQ(text.failure("w", false), std::nullopt);
  text.typed(4, 5);
  text.end();
  // Stroke 4 was never read, yet after end() the change no longer counts.
  text.changed(0);
  EXPECT_FALSE(text.unread(0));
  EXPECT_EQ(text.failure("w", false), std::nullopt);
}

}  // namespace
