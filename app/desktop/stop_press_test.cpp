/*
 * Checks the text form of the button's place and the decisions about presses on it, with plain
 * values instead of a window or a page. A press goes through up to three calls: press() decides
 * without changing anything, taken() records a press kept from the page, and release() answers for
 * the button going up. The tests call taken() by hand, and two of them clear the place afterwards,
 * as happens when the page switches to its latched button.
 */
#include "app/desktop/stop_press.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolvar::app::desktop {
namespace {

TEST(ParseStopPlace, ReadsFourNumbersOrNoneAndRefusesTheRest) {
  struct Case {
    std::string message;
    std::optional<StopPlace> place;
    bool fails = false;
  };
  // The left edge may be negative, as -3 shows, but a size may not. 3e9 is a well-formed number
  // and is still refused as too large, and a doubled or trailing space counts as an error, not as
  // padding.
  const Case cases[] = {
      {"estop-place 1040.5 8 120.25 32", StopPlace{1040.5, 8, 120.25, 32}},
      {"estop-place -3 0 10 10", StopPlace{-3, 0, 10, 10}},
      {"estop-place", std::nullopt},
      {"estop-place 1 2 3", {}, true},
      {"estop-place 1 2 3 4 5", {}, true},
      {"estop-place 1 2 3 4 ", {}, true},
      {"estop-place 1  2 3 4", {}, true},
      {"estop-place 1 2 -3 4", {}, true},
      {"estop-place 1 2 3 nan", {}, true},
      {"estop-place 1 2 inf 4", {}, true},
      {"estop-place 1 2 3e9 4", {}, true},
      {"estop-place 0x10 2 3 4", {}, true},
      {"estop-place 1,5 2 3 4", {}, true},
      {"estop-placed 1 2 3 4", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto parsed = parse_stop_place(c.message);
    if (c.fails) {
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, c.place);
  }
  EXPECT_TRUE(is_stop_place_message("estop-place"));
  EXPECT_TRUE(is_stop_place_message("estop-place 1 2 3 4"));
  EXPECT_FALSE(is_stop_place_message("estop"));
  EXPECT_FALSE(is_stop_place_message("drag"));
}

using Take = StopPresses::Take;

// The button at 100,10 of 80x30 CSS pixels; the view at zoom 1 unless a case says otherwise.
TEST(StopPresses, ALeftPressOnThePlaceIsAStopAndAnyOtherPressThePages) {
  StopPresses presses(400, 5);
  const ViewPress middle{.button = 1, .x = 140, .y = 25, .time = 1000};
  EXPECT_EQ(presses.press(middle, 1), Take::PassOn) << "no place told yet";
  presses.set_place(StopPlace{100, 10, 80, 30});
  struct Case {
    const char* what;
    ViewPress press;
    double zoom;
    Take take;
  };
  // The left and top edges belong to the button, the right and bottom ones do not: x 180 is 100 +
  // 80 and y 40 is 10 + 30, both outside. At zoom 2 a press at 300,70 comes to 150,35 in CSS
  // pixels, inside; 140,25 comes to 70,12.5, left of it.
  const Case cases[] = {
      {"in the middle", middle, 1, Take::Stop},
      {"at its top left corner", {.button = 1, .x = 100, .y = 10}, 1, Take::Stop},
      {"just past its right edge", {.button = 1, .x = 180, .y = 25}, 1, Take::PassOn},
      {"just below it", {.button = 1, .x = 140, .y = 40}, 1, Take::PassOn},
      {"left of it", {.button = 1, .x = 99, .y = 25}, 1, Take::PassOn},
      {"the right button", {.button = 3, .x = 140, .y = 25}, 1, Take::PassOn},
      {"the middle button", {.button = 2, .x = 140, .y = 25}, 1, Take::PassOn},
      // Zoomed in twice, the button stands at 200,20 of 160x60 view pixels.
      {"zoomed, where it is drawn", {.button = 1, .x = 300, .y = 70}, 2, Take::Stop},
      {"zoomed, where it stood unzoomed", {.button = 1, .x = 140, .y = 25}, 2, Take::PassOn},
      {"a zoom of nothing", middle, 0, Take::PassOn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(presses.press(c.press, c.zoom), c.take);
  }
  presses.set_place(std::nullopt);
  EXPECT_EQ(presses.press(middle, 1), Take::PassOn) << "the page shows no stopping button";
}

// A double click on the E-STOP: its first press is the stop; the page, which learns of the stop meanwhile
// and shows the latched button in its place, must see neither the second press (a resume) nor the
// releases. A press later than a double click is the page's again.
TEST(StopPresses, TheRestOfADoubleClickThatStoppedIsKeptFromThePage) {
  StopPresses presses(400, 5);
  presses.set_place(StopPlace{100, 10, 80, 30});
  const ViewPress first{.button = 1, .x = 140, .y = 25, .time = 5000};
  ASSERT_EQ(presses.press(first, 1), Take::Stop);
  presses.taken(first);
  EXPECT_TRUE(presses.release(1));
  EXPECT_FALSE(presses.release(1)) << "one release per taken press";

  // The page now shows the latched button there.
  presses.set_place(std::nullopt);
  // This is 250 ms and 2 by 1 pixels from the taken press, within both limits. No place is set any
  // more, so only the remembered press can make it Keep.
  const ViewPress second{.button = 1, .x = 142, .y = 26, .time = 5250};
  EXPECT_EQ(presses.press(second, 1), Take::Keep);
  presses.taken(second);
  // GTK reports a double click as a second plain press and then an extra event, with one release
  // for both; hence two calls of taken() and a single release below.
  const ViewPress doubled{.button = 1, .repeat = true, .x = 142, .y = 26, .time = 5250};
  EXPECT_EQ(presses.press(doubled, 1), Take::Keep);
  presses.taken(doubled);
  EXPECT_TRUE(presses.release(1));

  // 5651 is 401 ms after the last taken press at 5250, one past the limit.
  EXPECT_EQ(presses.press({.button = 1, .x = 142, .y = 26, .time = 5251 + 400}, 1), Take::PassOn)
      << "a click of its own, later: the page's (a resume)";
  EXPECT_EQ(presses.press({.button = 1, .x = 150, .y = 26, .time = 5300}, 1), Take::PassOn)
      << "too far from the taken press for a double click";
  EXPECT_EQ(presses.press({.button = 3, .x = 142, .y = 26, .time = 5300}, 1), Take::PassOn);
}

TEST(StopPresses, TheServersClockWrappingAroundKeepsADoubleClickTogether) {
  StopPresses presses(400, 5);
  presses.set_place(StopPlace{0, 0, 10, 10});
  const ViewPress first{.button = 1, .x = 5, .y = 5, .time = 0xFFFFFF00u};
  ASSERT_EQ(presses.press(first, 1), Take::Stop);
  presses.taken(first);
  presses.set_place(std::nullopt);
  // In unsigned 32-bit arithmetic 0x10 - 0xFFFFFF00 is 0x110, or 272 ms, within the 400. Compared
  // as plain numbers, the second press would seem to come long before the first.
  EXPECT_EQ(presses.press({.button = 1, .x = 5, .y = 5, .time = 0x00000010u}, 1), Take::Keep);
}

TEST(StopPresses, APressNotTakenLeavesItsReleaseToThePage) {
  StopPresses presses(400, 5);
  presses.set_place(StopPlace{0, 0, 10, 10});
  ASSERT_EQ(presses.press({.button = 1, .x = 50, .y = 50}, 1), Take::PassOn);
  // Without taken() no release is pending; keeping this one back would leave the page with a
  // button that never goes up.
  EXPECT_FALSE(presses.release(1));
}

}  // namespace
}  // namespace tolvar::app::desktop
