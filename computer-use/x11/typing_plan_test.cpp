#include "computer-use/x11/typing_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace x11 = tolvar::computer_use::x11;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using x11::Stroke;

constexpr x11::Keysym kEacute = 0xe9;
constexpr x11::Keysym kEuro = 0x010020ac;
constexpr x11::Keysym kAlpha = 0x010003b1;

// Keycodes 10..15, two columns: a A / b B / equal plus / Return / (spare) / (spare), and 16 with a
// keysym in its third column only, which is not typeable without a group switch and so not spare.
x11::KeyboardMap small_map() {
  return {.min_keycode = 10, .per_keycode = 3, .keysyms = {'a', 'A', 0, 'b', 'B', 0, '=', '+', 0, 0xff0d, 0,
                                                           0,   0,   0, 0,   0,   0, 0,   0,   0, 'q'}};
}

TEST(KeyboardMap, FindsStrokesOnEitherLevelAndTheSpareKeycodes) {
  const x11::KeyboardMap map = small_map();
  EXPECT_THAT(map.spare_keycodes(), ElementsAre(14, 15));
  EXPECT_EQ(x11::find_stroke(map, 'a'), (Stroke{10, false}));
  EXPECT_EQ(x11::find_stroke(map, '+'), (Stroke{12, true}));
  EXPECT_EQ(x11::find_stroke(map, 0xff0d), (Stroke{13, false}));
  EXPECT_EQ(x11::find_stroke(map, 'q'), std::nullopt);
  EXPECT_EQ(x11::find_stroke(map, 'z'), std::nullopt);
  EXPECT_THAT(map.of(11), ElementsAre('b', 'B', 0));
  EXPECT_THAT(map.of(9), IsEmpty());
  EXPECT_THAT(map.of(17), IsEmpty());
}

TEST(PlanTyping, TypesMappedCharactersInOneSegmentWithShiftWhereNeeded) {
  auto plan = x11::plan_typing(U"aB+\n", small_map(), {14, 15});
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->segments.size(), 1U);
  EXPECT_THAT(plan->segments[0].remap, IsEmpty());
  EXPECT_THAT(plan->segments[0].strokes,
              ElementsAre(Stroke{10, false}, Stroke{11, true}, Stroke{12, true}, Stroke{13, false}));
  EXPECT_THAT(plan->used_spares, IsEmpty());
}

TEST(PlanTyping, MapsSparesOncePerCharacterAndWaitsOnlyBeforeReusingAStruckKeycode) {
  // é, €, é, α with two spares: é and € fit in the first segment; α needs one of them again, and é is
  // typed again before, so the second segment remaps the keycode of € after its stroke.
  auto plan = x11::plan_typing(U"éa€éα€", small_map(), {14, 15});
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->segments.size(), 2U);
  const x11::TypingSegment& first = plan->segments[0];
  EXPECT_THAT(first.remap, ElementsAre(std::pair<x11::Keycode, x11::Keysym>{14, kEacute},
                                       std::pair<x11::Keycode, x11::Keysym>{15, kEuro}));
  EXPECT_FALSE(first.reuses_keycodes);
  EXPECT_THAT(first.strokes,
              ElementsAre(Stroke{14, false}, Stroke{10, false}, Stroke{15, false}, Stroke{14, false}));
  const x11::TypingSegment& second = plan->segments[1];
  EXPECT_TRUE(second.reuses_keycodes);
  // α takes the spare whose keysym comes again last: é is not typed again, € is.
  EXPECT_THAT(second.remap, ElementsAre(std::pair<x11::Keycode, x11::Keysym>{14, kAlpha}));
  EXPECT_THAT(second.strokes, ElementsAre(Stroke{14, false}, Stroke{15, false}));
  EXPECT_THAT(plan->used_spares, ElementsAre(14, 15));
}

TEST(PlanTyping, EverySegmentTypesWhatItsKeycodesCarry) {
  // Replays the plan against a model of the map: each stroke must type the text's next character.
  const std::u32string text = U"€日本語€abc😀→日😀∑é€";
  const x11::KeyboardMap map = small_map();
  for (const std::vector<x11::Keycode>& spares :
       {std::vector<x11::Keycode>{14}, std::vector<x11::Keycode>{14, 15},
        std::vector<x11::Keycode>{15, 14}}) {
    SCOPED_TRACE(spares.size());
    auto plan = x11::plan_typing(text, map, spares);
    ASSERT_TRUE(plan);
    std::map<x11::Keycode, x11::Keysym> carried;
    std::u32string typed;
    for (const auto& segment : plan->segments) {
      for (const auto& [keycode, keysym] : segment.remap)
        carried[keycode] = keysym;
      for (const Stroke& stroke : segment.strokes) {
        x11::Keysym keysym = 0;
        if (carried.contains(stroke.keycode)) {
          keysym = carried[stroke.keycode];
        } else {
          const auto syms = map.of(stroke.keycode);
          keysym = syms.at(stroke.shift ? 1 : 0);
        }
        typed.push_back(*x11::keysym_char(keysym));
      }
    }
    EXPECT_TRUE(typed == text);
    for (std::size_t i = 1; i < plan->segments.size(); ++i)
      EXPECT_LE(plan->segments[i].remap.size(), spares.size());
  }
}

TEST(PlanTyping, FailsOnlyWhenASpareIsNeededAndThereIsNone) {
  EXPECT_TRUE(x11::plan_typing(U"ab", small_map(), {}));
  EXPECT_FALSE(x11::plan_typing(U"aé", small_map(), {}));
  auto empty = x11::plan_typing(U"", small_map(), {14});
  ASSERT_TRUE(empty);
  EXPECT_THAT(empty->segments, IsEmpty());
}

}  // namespace
