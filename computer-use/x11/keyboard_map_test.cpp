#include "computer-use/x11/keyboard_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace x11 = tolvar::computer_use::x11;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using x11::Stroke;

TEST(KeyboardMap, FindsStrokesInGroupOneAndTheSpareKeycodes) {
  // Keycodes 10..16, three columns: a A / b B / equal plus / Return / (spare) / (spare) / q only in the
  // second group, which is not struck on the layout's keys and does not make the keycode spare either.
  const x11::KeyboardMap map{
      .min_keycode = 10, .per_keycode = 3, .keysyms = {'a', 'A', 0, 'b', 'B', 0, '=', '+', 0, 0xff0d, 0,
                                                       0,   0,   0, 0,   0,   0, 0,   0,   0, 'q'}};
  EXPECT_THAT(map.spare_keycodes(), ElementsAre(14, 15));
  EXPECT_EQ(x11::find_stroke(map, 'a'), (Stroke{.keycode = 10}));
  EXPECT_EQ(x11::find_stroke(map, '+'), (Stroke{.keycode = 12, .shift = true}));
  EXPECT_EQ(x11::find_stroke(map, 0xff0d), (Stroke{.keycode = 13}));
  EXPECT_EQ(x11::find_stroke(map, 'q'), std::nullopt);
  EXPECT_EQ(x11::find_stroke(map, 'z'), std::nullopt);
  EXPECT_THAT(map.of(11), ElementsAre('b', 'B', 0));
  EXPECT_THAT(map.of(9), IsEmpty());
  EXPECT_THAT(map.of(17), IsEmpty());
  EXPECT_EQ(map.at(16, 2), 'q');
  EXPECT_EQ(map.at(16, 3), 0U);
  EXPECT_EQ(map.at(17, 0), 0U);
}

}  // namespace
