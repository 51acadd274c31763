/*
 * Checks how JSON arguments become a ComputerAction, which refusal texts come out when they
 * cannot, and what the views of a parsed action report. Tables of rows feed parse_action: accepted
 * rows compare the whole action, refused rows compare the message. The view tests then pass the
 * parsed action to action_name, action_points, action_keys, describe_action and is_observing.
 * Limits are pinned from both sides, the last accepted value in one table and the first refused
 * one in another, so moving a limit means editing both. Nothing here performs an action; the tests
 * stop at the parsed value.
 */
#include "computer-use/computer_action.h"

#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "testing/computer_test_fixture.h"
#include "testing/matchers.h"

namespace {

namespace cu = tolvar::computer_use;
namespace action = cu::action;
namespace json = tolvar::base::json;
using cu::ActionPoint;
using cu::Key;
using cu::KeyKind;
using cu::MouseButton;
using cu::ScrollDirection;
using cu::test::args_of;
using tolvar::testing::HasError;

// A modifier is told by its kind alone, while the tables build letters with Key::of_char and
// function keys with Key::function.
constexpr Key kCtrl{KeyKind::Ctrl};
constexpr Key kShift{KeyKind::Shift};

// Wrong types are not treated alike. A null `ms`, `amount` or `region` counts as absent, and a
// `direction` of 7 falls back to Down, but an `ms` or `amount` of a wrong type is refused, as the
// table in RefusesWithTheTextForTheModel shows.
TEST(ParseAction, BuildsEachActionWithItsDefaults) {
  struct Case {
    // A view is enough here because these rows use string literals, which outlive the table. A row
    // joined at run time would need std::string, as in the tables below.
    std::string_view args;
    cu::ComputerAction expected;
  };
  const Case cases[] = {
      {R"({"action":"screenshot"})", action::Screenshot{}},
      {R"({"action":"screenshot","monitor":1})", action::Screenshot{.monitor = 1}},
      // A monitor that is not a whole number is ignored.
      {R"({"action":"screenshot","monitor":-1})", action::Screenshot{}},
      {R"({"action":"screenshot","monitor":2.5})", action::Screenshot{}},
      {R"({"action":"screenshot","monitor":"1"})", action::Screenshot{}},
      {R"({"action":"screenshot","region":null})", action::Screenshot{}},
      {R"({"action":"screenshot","region":[0,0,1,1]})",
       action::Screenshot{.region = cu::ActionRegion{0, 0, 1, 1}}},
      {R"({"action":"screenshot","monitor":0,"region":[10.5,20,300,200.25]})",
       action::Screenshot{.monitor = 0, .region = cu::ActionRegion{10.5, 20, 300, 200.25}}},
      {R"({"action":"screen_info","coordinate":"ignored"})", action::ScreenInfo{}},
      {R"({"action":"cursor_position"})", action::CursorPosition{}},
      {R"({"action":"wait"})", action::Wait{1000}},
      {R"({"action":"wait","ms":null})", action::Wait{1000}},
      {R"({"action":"wait","ms":0})", action::Wait{0}},
      {R"({"action":"wait","ms":10000})", action::Wait{10000}},
      {R"({"action":"mouse_move","coordinate":[640,360]})", action::MouseMove{{640, 360}}},
      {R"({"action":"mouse_move","coordinate":[-0.0,0.5]})", action::MouseMove{{-0.0, 0.5}}},
      {R"({"action":"left_click"})", action::Click{.count = 1, .button = MouseButton::Left}},
      {R"({"action":"right_click","coordinate":[1,2]})",
       action::Click{.count = 1, .button = MouseButton::Right, .at = ActionPoint{1, 2}}},
      {R"({"action":"middle_click"})", action::Click{.count = 1, .button = MouseButton::Middle}},
      {R"({"action":"double_click"})", action::Click{.count = 2, .button = MouseButton::Left}},
      {R"({"action":"triple_click"})", action::Click{.count = 3, .button = MouseButton::Left}},
      {R"({"action":"left_click","combo":"ctrl+shift"})",
       action::Click{.count = 1, .button = MouseButton::Left, .modifiers = {kCtrl, kShift}}},
      // `combo` is preferred, but only when it is a string.
      {R"({"action":"left_click","combo":5,"text":"shift"})",
       action::Click{.count = 1, .button = MouseButton::Left, .modifiers = {kShift}}},
      {R"({"action":"left_click","combo":"  "})", action::Click{.count = 1, .button = MouseButton::Left}},
      {R"({"action":"left_click_drag","coordinate":[5,6]})", action::Drag{.to = {5, 6}}},
      {R"({"action":"left_click_drag","start_coordinate":[1,2],"coordinate":[5,6]})",
       action::Drag{.to = {5, 6}, .from = ActionPoint{1, 2}}},
      {R"({"action":"left_mouse_down"})", action::MouseDown{MouseButton::Left}},
      {R"({"action":"left_mouse_up"})", action::MouseUp{MouseButton::Left}},
      {R"({"action":"scroll"})", action::Scroll{.direction = ScrollDirection::Down, .amount = 3}},
      {R"({"action":"scroll","direction":7,"amount":null})",
       action::Scroll{.direction = ScrollDirection::Down, .amount = 3}},
      {R"({"action":"scroll","direction":"up","amount":20,"coordinate":[3,4]})",
       action::Scroll{.direction = ScrollDirection::Up, .amount = 20, .at = ActionPoint{3, 4}}},
      {R"({"action":"scroll","direction":"left","amount":1})",
       action::Scroll{.direction = ScrollDirection::Left, .amount = 1}},
      {R"({"action":"scroll","direction":"right"})",
       action::Scroll{.direction = ScrollDirection::Right, .amount = 3}},
      {R"({"action":"type","text":"   "})", action::TypeText{"   "}},
      {R"({"action":"type","text":" line\n\tnext "})", action::TypeText{" line\n\tnext "}},
      {R"({"action":"key","combo":"ctrl+c enter"})",
       action::PressKeys{{{kCtrl, Key::of_char(U'c')}, {Key{KeyKind::Enter}}}}},
      {R"({"action":"key","text":"\u3000F5\t\nalt+f4 "})",
       action::PressKeys{{{Key::function(5)}, {Key{KeyKind::Alt}, Key::function(4)}}}},
      {R"({"action":"hold_key","combo":"shift"})", action::HoldKey{.ms = 500, .combo = {kShift}}},
      {R"({"action":"hold_key","text":"ctrl+a","ms":5000})",
       action::HoldKey{.ms = 5000, .combo = {kCtrl, Key::of_char(U'a')}}},
  };
  for (const Case& c : cases) {
    // The rows share the same assertions, so the JSON is added to a failure message to tell which
    // row broke.
    SCOPED_TRACE(c.args);
    const auto parsed = cu::parse_action(args_of(c.args));
    // Must be an ASSERT: the next line dereferences the result, which is undefined when parsing
    // failed. The first row that fails to parse therefore ends the test. The error is read only on
    // failure, when there is one.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // Compares the whole action, so a field the row leaves out must hold its default too; an
    // unexpected modifier or point fails the row.
    EXPECT_EQ(*parsed, c.expected) << cu::describe_action(*parsed);
  }
}

TEST(ParseAction, AcceptsTheLongestTextAndMostCombos) {
  // The two-byte character tells characters from bytes: a limit of 4000 bytes would already refuse
  // this text after 2000 of them.
  std::string e_acute;
  for (int i = 0; i < 4000; ++i)
    e_acute += "\xC3\xA9";  // 8000 bytes, 4000 characters
  json::Value typed = {{"action", "type"}, {"text", e_acute}};
  EXPECT_THAT(cu::parse_action(typed),
              tolvar::testing::IsOkAndHolds(cu::ComputerAction(action::TypeText{e_acute})));
  // One character more makes 4001. The call is refused whole rather than typed up to the limit.
  typed["text"] = e_acute + "x";
  EXPECT_THAT(cu::parse_action(typed), HasError("`text` is limited to 4000 characters per call"));

  // Ends in a space, so this also shows that trailing white space does not count as a seventeenth,
  // empty combo.
  std::string sixteen;
  for (int i = 0; i < 16; ++i)
    sixteen += "a ";
  const json::Value keys = {{"action", "key"}, {"combo", sixteen}};
  const auto parsed = cu::parse_action(keys);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // std::get throws if the action is of another kind, which fails the test as well.
  EXPECT_EQ(std::get<action::PressKeys>(*parsed).combos.size(), 16u);
}

// The wording is part of the contract: computer_call hands a parse error on as the tool's error
// text, so a reworded message changes what the model reads.
TEST(ParseAction, RefusesWithTheTextForTheModel) {
  // Lists the accepted names in a fixed order; a new action, or a reordered list in the parser,
  // must be matched here.
  std::string unknown_tail =
      "; use one of screenshot, screen_info, cursor_position, wait, mouse_move, left_click, right_click, "
      "middle_click, double_click, triple_click, left_click_drag, left_mouse_down, left_mouse_up, scroll, "
      "type, "
      "key, hold_key";
  std::string seventeen;
  for (int i = 0; i < 17; ++i)
    seventeen += "ctrl+a ";
  // Drops the first `ctrl+a `, 7 characters, and puts `bogus` in its place, so there are still 17
  // combos. This input is both too long and wrong, and its row expects the unknown key to be
  // reported, not the count.
  const std::string seventeen_bad_first = "bogus " + seventeen.substr(7);
  struct Case {
    // Owns its text, since the rows with 17 combos are joined from temporaries that are gone once
    // the table is built.
    std::string args;
    std::string error;
  };
  // Rows with two faults fix which one is told first. A wrong shape and a wrong value also have
  // separate texts: a `region` of three items is told the form, while four items with a width of
  // 0.5 get the range. `ms` 100.0 and `amount` 3.0 are refused although their values are whole.
  // hold_key takes its text as one combo, so in `ctrl+c v` the space stays inside the key name `c
  // v`.
  const Case cases[] = {
      {R"([])", "missing `action`"},
      {R"("screenshot")", "missing `action`"},
      {R"({})", "missing `action`"},
      {R"({"action":5})", "missing `action`"},
      {R"({"action":"Screenshot"})", "unknown action `Screenshot`" + unknown_tail},
      {R"({"action":"zoom"})", "unknown action `zoom`" + unknown_tail},
      {R"({"action":"screenshot","region":[0,0,1]})", "`region` must be [x, y, w, h]"},
      {R"({"action":"screenshot","region":{"x":0}})", "`region` must be [x, y, w, h]"},
      {R"({"action":"screenshot","region":[0,0,"1",1]})",
       "`region` must be non-negative [x, y, w, h] with w, h \u2265 1"},
      {R"({"action":"screenshot","region":[0,0,0.5,1]})",
       "`region` must be non-negative [x, y, w, h] with w, h \u2265 1"},
      {R"({"action":"screenshot","region":[-1,0,10,10]})",
       "`region` must be non-negative [x, y, w, h] with w, h \u2265 1"},
      {R"({"action":"wait","ms":10001})", "`ms` must be 0..=10000"},
      {R"({"action":"wait","ms":100.0})", "`ms` must be 0..=10000"},
      {R"({"action":"wait","ms":-1})", "`ms` must be 0..=10000"},
      {R"({"action":"wait","ms":"5"})", "`ms` must be 0..=10000"},
      {R"({"action":"hold_key","combo":"a","ms":5001})", "`ms` must be 0..=5000"},
      {R"({"action":"mouse_move"})", "`mouse_move` needs `coordinate`"},
      {R"({"action":"mouse_move","coordinate":null})", "`mouse_move` needs `coordinate`"},
      {R"({"action":"mouse_move","coordinate":[1]})", "`coordinate` must be [x, y]"},
      {R"({"action":"mouse_move","coordinate":[1,2,3]})", "`coordinate` must be [x, y]"},
      {R"({"action":"mouse_move","coordinate":"1,2"})", "`coordinate` must be [x, y]"},
      {R"({"action":"mouse_move","coordinate":[1,"2"]})", "`coordinate` must be numbers"},
      {R"({"action":"mouse_move","coordinate":[-1,2]})",
       "`coordinate` must be non-negative screenshot pixels"},
      {R"({"action":"left_click","coordinate":[1,-0.5]})",
       "`coordinate` must be non-negative screenshot pixels"},
      {R"({"action":"left_click","combo":"ctrl+a"})",
       "click modifiers may only be ctrl, shift, alt or super"},
      {R"({"action":"left_click","text":"ctrl+"})", "invalid key combo `ctrl+`"},
      // The modifiers are read before the point.
      {R"({"action":"left_click","combo":"bogus","coordinate":[-1,0]})", "unknown key `bogus` in `bogus`"},
      // The start is read before the end.
      {R"({"action":"left_click_drag","start_coordinate":[0,-1]})",
       "`start_coordinate` must be non-negative screenshot pixels"},
      {R"({"action":"left_click_drag","start_coordinate":[0,1]})", "`left_click_drag` needs `coordinate`"},
      {R"({"action":"scroll","direction":"Up"})", "unknown scroll direction `Up`"},
      {R"({"action":"scroll","amount":0})", "`amount` must be 1..=20"},
      {R"({"action":"scroll","amount":21})", "`amount` must be 1..=20"},
      {R"({"action":"scroll","amount":3.0})", "`amount` must be 1..=20"},
      {R"({"action":"scroll","coordinate":[1]})", "`coordinate` must be [x, y]"},
      {R"({"action":"type"})", "`type` needs `text`"},
      {R"({"action":"type","text":7})", "`type` needs `text`"},
      {R"({"action":"type","text":""})", "`text` must not be empty"},
      {R"({"action":"key"})", "`key` needs `combo` (e.g. ctrl+shift+t)"},
      {R"({"action":"key","combo":"  "})", "empty key combo"},
      {R"({"action":"key","combo":"ctrl+a ctrl+"})", "invalid key combo `ctrl+`"},
      {R"({"action":"key","combo":")" + seventeen + R"("})", "at most 16 combos per call"},
      {R"({"action":"key","combo":")" + seventeen_bad_first + R"("})", "unknown key `bogus` in `bogus`"},
      {R"({"action":"hold_key"})", "`hold_key` needs `combo`"},
      {R"({"action":"hold_key","combo":"ctrl+c v"})", "unknown key `c v` in `ctrl+c v`"},
      // The combo is read before `ms`.
      {R"({"action":"hold_key","combo":"","ms":-1})", "empty key combo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // An EXPECT suffices because nothing is dereferenced afterwards, so one wrong message does not
    // hide the rows after it.
    EXPECT_THAT(cu::parse_action(args_of(c.args)), HasError(c.error));
  }
}

// The views differ in what they keep: a click's description leaves out its modifiers, so
// `ctrl+shift` shows up in action_keys alone.
TEST(ActionViews, NamePointsKeysAndDescription) {
  // Plain letters need no JSON escaping when spliced into the arguments below, and one byte is one
  // character, so substr(0, 80) gives exactly the part the description shows.
  std::string hundred;
  for (int i = 0; i < 100; ++i)
    hundred += static_cast<char>('a' + i % 26);
  const std::string long_text_args = R"({"action":"type","text":")" + hundred + R"("})";
  struct Case {
    std::string args;
    std::string_view name;
    // A drag lists its start before its end. perform_action relies on that order: with a start
    // given it takes the first point as the start and the second as the end.
    std::vector<ActionPoint> points;
    std::vector<std::string> keys;
    // Points are rounded for display only: [10.5, 2.4] reads (11, 2), while action_points keeps
    // the fractions. A region is shown unrounded, so 20.5 stays and 1e2 reads 100.
    std::string description;
  };
  const Case cases[] = {
      {R"({"action":"screenshot"})", "screenshot", {}, {}, "screenshot"},
      {R"({"action":"screenshot","monitor":2})", "screenshot", {}, {}, "screenshot of monitor 2"},
      {R"({"action":"screenshot","monitor":2,"region":[10,20.5,300,1e2]})",
       "screenshot",
       {},
       {},
       "screenshot of region [10, 20.5, 300, 100]"},
      {R"({"action":"screen_info"})", "screen_info", {}, {}, "screen_info"},
      {R"({"action":"cursor_position"})", "cursor_position", {}, {}, "cursor_position"},
      {R"({"action":"wait","ms":250})", "wait", {}, {}, "wait 250 ms"},
      {R"({"action":"mouse_move","coordinate":[10.5,2.4]})",
       "mouse_move",
       {{10.5, 2.4}},
       {},
       "mouse_move at (11, 2)"},
      {R"({"action":"left_click","coordinate":[640,360],"combo":"ctrl+shift"})",
       "left_click",
       {{640, 360}},
       {"Ctrl+Shift"},
       "left_click at (640, 360)"},
      {R"({"action":"right_click"})", "right_click", {}, {}, "right_click"},
      {R"({"action":"middle_click","coordinate":[0,0]})",
       "middle_click",
       {{0, 0}},
       {},
       "middle_click at (0, 0)"},
      {R"({"action":"double_click","coordinate":[1,1]})",
       "double_click",
       {{1, 1}},
       {},
       "double_click at (1, 1)"},
      {R"({"action":"triple_click","text":"alt"})", "triple_click", {}, {"Alt"}, "triple_click"},
      {R"({"action":"left_click_drag","coordinate":[5,6]})",
       "left_click_drag",
       {{5, 6}},
       {},
       "drag from cursor to (5, 6)"},
      {R"({"action":"left_click_drag","start_coordinate":[1.5,2],"coordinate":[5,6]})",
       "left_click_drag",
       {{1.5, 2}, {5, 6}},
       {},
       "drag from (2, 2) to (5, 6)"},
      {R"({"action":"left_mouse_down"})", "left_mouse_down", {}, {}, "left_mouse_down"},
      {R"({"action":"left_mouse_up"})", "left_mouse_up", {}, {}, "left_mouse_up"},
      {R"({"action":"scroll","coordinate":[640,360]})",
       "scroll",
       {{640, 360}},
       {},
       "scroll Down \u00D73 at (640, 360)"},
      {R"({"action":"scroll","direction":"left","amount":2})", "scroll", {}, {}, "scroll Left \u00D72"},
      {R"({"action":"type","text":"a\nb"})", "type", {}, {}, "type \u00ABa\u23CEb\u00BB"},
      {long_text_args, "type", {}, {}, "type \u00AB" + hundred.substr(0, 80) + "\u2026\u00BB"},
      {R"({"action":"key","combo":"ctrl+c enter"})", "key", {}, {"Ctrl+C", "Enter"}, "key Ctrl+C Enter"},
      {R"({"action":"hold_key","combo":"shift+\u00DF","ms":10})",
       "hold_key",
       {},
       {"Shift+SS"},
       "hold_key Shift+SS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const auto parsed = cu::parse_action(args_of(c.args));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // The click actions all parse to action::Click, so this shows that count and button lead back
    // to the right name: 2 with Left gives double_click.
    EXPECT_EQ(cu::action_name(*parsed), c.name);
    EXPECT_EQ(cu::action_points(*parsed), c.points);
    EXPECT_EQ(cu::action_keys(*parsed), c.keys);
    EXPECT_EQ(cu::describe_action(*parsed), c.description);
    // computer_call branches on this: an observing action goes to observe_action and skips the
    // checks and input of control_action. `wait` belongs to that side although it reads nothing
    // from the screen.
    EXPECT_EQ(cu::is_observing(*parsed), c.name == "screenshot" || c.name == "screen_info" ||
                                             c.name == "cursor_position" || c.name == "wait");
  }
}

// The text has 83 characters: 79 accented ones, two line feeds and `zz`. Cutting at 80 bytes
// instead would stop after 40 accented characters.
TEST(ActionViews, TypeDescriptionCutsAtCharactersAndShowsLineFeedsInTheShownPart) {
  std::string text;
  for (int i = 0; i < 79; ++i)
    text += "\xC3\xA9";  // é
  text += "\n";          // the 80th character, shown
  text += "\nzz";        // cut
  // Built as a value rather than parsed from JSON text, so the line feeds need no escaping.
  const auto parsed = cu::parse_action(json::Value{{"action", "type"}, {"text", text}});
  ASSERT_TRUE(parsed.has_value());
  std::string expected = "type \u00AB";
  for (int i = 0; i < 79; ++i)
    expected += "\xC3\xA9";
  // The first line feed is the 80th character and appears as its symbol. The second falls past the
  // cut, so no second symbol may appear; the ellipsis comes on top of the 80.
  expected += "\u23CE\u2026\u00BB";
  EXPECT_EQ(cu::describe_action(*parsed), expected);
}

}  // namespace
