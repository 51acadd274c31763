/*
 * Drives computer_call, and once perform_action directly, against a fake desktop that writes down
 * each operation as a line of text, and compares the result text, the recorded lines and the input
 * still held. Tests set the windows, the pointer, the settings or the backend info first, then
 * build the tool with or without a first screenshot, then make the call under test. Tables of
 * cases share the fixture's desktop, config and context across their turns, so each turn sets anew
 * what an earlier one may have changed. A hook on the fake runs as an operation is recorded, which
 * lets a test stop the call or make that very operation fail at an exact step. Where acted() is
 * compared, the expected lines leave out the backend, window and screenshot queries that
 * desktop->calls() includes.
 */
#include "computer-use/computer_call.h"

#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/computer_test_fixture.h"

namespace {

namespace cu = tolvar::computer_use;
namespace records = tolvar::records;
using cu::test::args_of;
using cu::test::has_image;
using cu::test::text_of;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Ends the result text of clicks, drags, scrolls and moves. Typing, key, hold_key, left_mouse_down
// and left_mouse_up answer without it.
constexpr const char* kOnMonitor = " on monitor 0 \"fake-0\"";

// Leaves the foreground and elevated marks at their defaults; a test that needs them sets them on
// the returned value. Position and size are physical pixels, as the own-window check compares them
// with mapped points.
cu::WindowInfo window(std::string title, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                      bool own = false) {
  return cu::WindowInfo{.title = std::move(title), .x = x, .y = y, .width = w, .height = h, .own = own};
}

class ComputerCallTest : public cu::test::ComputerFixture {};

// The guard below holds the lock for the whole test on this same thread. If the call parsed its
// arguments only after taking the lock, this test would hang rather than fail.
TEST_F(ComputerCallTest, BadArgumentsAreAnsweredWithoutWaitingForTheLock) {
  auto tool = make_tool();
  // The guard needs a name that lives to the end of the test: a temporary would let go of the lock
  // at once. The empty stop token can never be stopped.
  std::optional<cu::ActionLock::Guard> other_run = handle->action_lock.acquire({});
  // The coordinate is well formed, so the action's name is the one thing wrong with these
  // arguments.
  const auto output = call(*tool, R"({"action":"zoom","coordinate":[1,2]})");
  EXPECT_TRUE(output.is_error);
  EXPECT_THAT(text_of(output), ::testing::StartsWith("unknown action `zoom`; use one of screenshot, "));
  // An argument error is answered before the desktop is asked anything, even what the backend
  // supports.
  EXPECT_THAT(desktop->calls(), IsEmpty());
}

TEST_F(ComputerCallTest, AStopWhileWaitingForTheLockAnswersCancelledAndTakesNoScreenshot) {
  auto tool = make_tool();
  std::optional<cu::ActionLock::Guard> other_run = handle->action_lock.acquire({});
  std::stop_source stop;
  // Written by the waiting thread and read here only after the join, which is what makes the
  // unsynchronised access sound.
  tolvar::tools::ToolOutput output;
  std::thread waiting([&] { output = call(*tool, R"({"action":"screenshot"})", stop.get_token()); });
  // The stop must arrive while the call is queued. Without this loop it could come before the call
  // reached the lock, and the test would no longer cover a stop during the wait.
  while (handle->action_lock.waiting() == 0)
    std::this_thread::yield();
  stop.request_stop();
  waiting.join();
  EXPECT_TRUE(output.is_error);
  EXPECT_EQ(text_of(output), "cancelled");
  EXPECT_THAT(desktop->calls(), IsEmpty());
}

// Each case sets up a desktop that must refuse the call, and gives the exact text for the model.
// One case has two bad points: both ends of its drag lie outside the screenshot, and the answer
// must name the start.
TEST_F(ComputerCallTest, RefusalsComeInOrderAndSendNoInput) {
  struct Case {
    const char* what;
    records::SupportLevel input;
    // The first note becomes the reason in the answer and later ones are left out; with no notes a
    // general reason takes its place.
    std::vector<std::string> notes;
    std::vector<cu::WindowInfo> windows;
    // False leaves the tool without a screenshot, so there is nothing to map coordinates by.
    // Actions without points get past that check all the same.
    bool screenshot_first;
    const char* args;
    const char* text;
  };
  cu::WindowInfo elevated = window("Root terminal", 0, 0, 800, 600);
  // Both marks are needed: the check looks at the foreground window and refuses when that one is
  // elevated.
  elevated.foreground = true;
  elevated.elevated = true;
  // Covers x from 1500 up to 1820 and y from 0 up to 64, so the point (1600, 20) used below is
  // inside it.
  const cu::WindowInfo hud = window("Tolvar Agent HUD", 1500, 0, 320, 64, /*own=*/true);
  // Covers x from 200 up to 1400 and y from 100 up to 920. (300, 300) and (500, 500) are inside
  // and (10, 10) is outside, so in the last case only the drag's end gives the refusal.
  const cu::WindowInfo main_window = window("Tolvar Agent", 200, 100, 1200, 820, /*own=*/true);
  // Overlaps the main window: (300, 300) lies in both. The window list runs from front to back, so
  // the order in which a case lists the two decides which one takes the click.
  const cu::WindowInfo editor = window("notes.txt - Editor", 0, 0, 800, 600);
  using records::SupportLevel;
  // Points map one to one here, so (1600, 20) in the arguments is physical (1600, 20) in the
  // refusal. The out-of-range x of 1921.5 is reported rounded, as 1922. In the case with the
  // window "Big" the HUD is listed second and still refuses, because a window with its title
  // counts at any depth, unlike the main window.
  const Case cases[] = {
      {"no input, with a note",
       SupportLevel::NoSupport,
       {"No display server is reachable.", "Other."},
       {},
       true,
       R"({"action":"left_click","coordinate":[10,10]})",
       "Computer control is unavailable: No display server is reachable."},
      {"no input, no notes",
       SupportLevel::NoSupport,
       {},
       {},
       false,
       R"({"action":"key","combo":"ctrl+c"})",
       "Computer control is unavailable: this session cannot send input"},
      {"elevated foreground",
       SupportLevel::Full,
       {},
       {elevated},
       false,
       R"({"action":"type","text":"x"})",
       "The foreground window \"Root terminal\" runs elevated (as root or another user). Input to it is not "
       "sent, so "
       "the action was not performed. Ask the user to do this step."},
      {"no screenshot yet",
       SupportLevel::Full,
       {},
       {},
       false,
       R"({"action":"left_click","coordinate":[10,10]})",
       "take a screenshot first so coordinates can be mapped"},
      {"outside the screenshot",
       SupportLevel::Full,
       {},
       {},
       true,
       R"({"action":"mouse_move","coordinate":[1921.5,5]})",
       "coordinate (1922, 5) is outside the latest screenshot (1920×1080)"},
      {"the drag's start is checked first",
       SupportLevel::Full,
       {},
       {},
       true,
       R"({"action":"left_click_drag","start_coordinate":[2000,0],"coordinate":[3000,0]})",
       "coordinate (2000, 0) is outside the latest screenshot (1920×1080)"},
      {"on the HUD",
       SupportLevel::Full,
       {},
       {editor, hud},
       true,
       R"({"action":"left_click","coordinate":[1600,20]})",
       "refused: physical (1600, 20) is inside the Tolvar Agent HUD, the user's control panel"},
      {"on the HUD even behind another window",
       SupportLevel::Full,
       {},
       {window("Big", 0, 0, 1920, 1080), hud},
       true,
       R"({"action":"scroll","coordinate":[1600,20]})",
       "refused: physical (1600, 20) is inside the Tolvar Agent HUD, the user's control panel"},
      {"on the main window",
       SupportLevel::Full,
       {},
       {main_window, editor},
       true,
       R"({"action":"double_click","coordinate":[300,300]})",
       "refused: physical (300, 300) is inside the Tolvar Agent window \"Tolvar Agent\", which the agent "
       "must not "
       "operate"},
      {"the drag's end on the main window",
       SupportLevel::Full,
       {},
       {main_window},
       true,
       R"({"action":"left_click_drag","start_coordinate":[10,10],"coordinate":[500,500]})",
       "refused: physical (500, 500) is inside the Tolvar Agent window \"Tolvar Agent\", which the agent "
       "must not "
       "operate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the whole backend info on each turn, so the lack of input support in the first two
    // cases does not carry over to the later ones.
    desktop->set_info({.session = records::SessionPlatform::X11,
                       .backend = "X11",
                       .screenshot = SupportLevel::Full,
                       .input = c.input,
                       .takeover_guard = true,
                       .notes = c.notes});
    desktop->set_windows(c.windows);
    auto tool = c.screenshot_first ? tool_with_screenshot() : make_tool();
    // Drops whatever was recorded while the tool was set up, so the check at the end sees this
    // call alone.
    desktop->clear_calls();
    const auto output = call(*tool, c.args);
    EXPECT_TRUE(output.is_error);
    EXPECT_EQ(text_of(output), c.text);
    // Queries such as list_windows or get_cursor are allowed, since the refusals depend on them.
    // What must not appear is one of the five operations that press, move, type or scroll.
    for (const std::string& line : desktop->calls()) {
      EXPECT_THAT(line, ::testing::Not(::testing::AnyOf(
                            ::testing::StartsWith("mouse_button"), ::testing::StartsWith("move_cursor"),
                            ::testing::StartsWith("key_event"), ::testing::StartsWith("type_text"),
                            ::testing::StartsWith("scroll_wheel"))));
    }
  }
}

TEST_F(ComputerCallTest, TheProgramsOwnWindowBehindAnotherProgramIsNoObstacle) {
  small_screen();
  // Both windows contain (300, 200), and the browser is listed first, so it is the one that takes
  // the click. The second title is not exactly the HUD's, so the rule that ignores depth does not
  // apply to it.
  desktop->set_windows(
      {window("Browser", 0, 0, 1920, 1080), window("Tolvar Agent", 200, 100, 1200, 820, true)});
  auto tool = tool_with_screenshot();
  const auto output = call(*tool, R"({"action":"left_click","coordinate":[300,200]})");
  EXPECT_FALSE(output.is_error) << text_of(output);
  EXPECT_THAT(acted(), ElementsAre("move_cursor 300 200", "mouse_button left down", "mouse_button left up"));
}

// A click, scroll or press without a point lands wherever the pointer rests, so the own-window guard
// judges it there: resting on the HUD or on the main window in front, it is refused before any input.
TEST_F(ComputerCallTest, ActionsWithoutAPointAreJudgedWhereThePointerIs) {
  small_screen();
  const cu::WindowInfo hud = window("Tolvar Agent HUD", 1500, 0, 320, 64, /*own=*/true);
  const cu::WindowInfo main_window = window("Tolvar Agent", 200, 100, 1200, 820, /*own=*/true);
  const cu::WindowInfo editor = window("notes.txt - Editor", 0, 0, 800, 600);
  // The refusal names the pointer's position as the physical point, because the arguments of these
  // cases give no point of their own there.
  const std::string on_hud =
      "refused: physical (1600, 20) is inside the Tolvar Agent HUD, the user's control panel";
  const std::string on_main =
      "refused: physical (900, 700) is inside the Tolvar Agent window \"Tolvar Agent\", which the agent "
      "must not operate";
  struct Case {
    const char* args;
    std::vector<cu::WindowInfo> windows;
    // An error here stands for a pointer that the backend cannot read.
    std::expected<cu::CursorPos, std::string> cursor;
    std::optional<std::string> refusal;  // none: performed
  };
  // The drag names a free end, (10, 10), but has no start, so it is judged at the pointer where it
  // would press. (500, 500) lies in both the editor and the main window, and the editor in front
  // wins. (1000, 900) is past the editor's 800 by 600 and below the HUD, so it is free.
  const Case cases[] = {
      {R"({"action":"left_click"})", {editor, hud}, cu::CursorPos{1600, 20}, on_hud},
      {R"({"action":"right_click","combo":"shift"})", {editor, hud}, cu::CursorPos{1600, 20}, on_hud},
      {R"({"action":"scroll","direction":"up"})", {editor, hud}, cu::CursorPos{1600, 20}, on_hud},
      {R"({"action":"left_mouse_down"})", {editor, hud}, cu::CursorPos{1600, 20}, on_hud},
      {R"({"action":"left_click_drag","coordinate":[10,10]})",
       {editor, hud},
       cu::CursorPos{1600, 20},
       on_hud},
      {R"({"action":"double_click"})", {main_window, editor}, cu::CursorPos{900, 700}, on_main},
      // Behind another program's window the main window takes nothing.
      {R"({"action":"double_click"})", {editor, main_window}, cu::CursorPos{500, 500}, std::nullopt},
      {R"({"action":"left_click"})", {editor, hud}, cu::CursorPos{1000, 900}, std::nullopt},
      // Keys go to the focused window, wherever the pointer is.
      {R"({"action":"key","combo":"a"})", {editor, hud}, cu::CursorPos{1600, 20}, std::nullopt},
      // A pointer that cannot be read skips the check, as a missing window list does.
      {R"({"action":"left_click"})", {editor, hud}, std::unexpected(std::string("no pointer")), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    desktop->set_windows(c.windows);
    desktop->set_cursor(c.cursor);
    auto tool = tool_with_screenshot();
    desktop->clear_calls();
    const auto output = call(*tool, c.args);
    if (!c.refusal) {
      // These cases check only that the action is let through; the exact input it sends is covered
      // by ControlActionTraces.
      EXPECT_FALSE(output.is_error) << text_of(output);
      continue;
    }
    EXPECT_TRUE(output.is_error);
    EXPECT_EQ(text_of(output), *c.refusal);
    // One pointer read and nothing else: a refused call sends no input and does not call
    // release_all either, as it has pressed nothing.
    EXPECT_THAT(acted(), ElementsAre("get_cursor"));
  }
}

// A release only gives control back: the button pressed elsewhere goes up wherever the pointer now rests,
// into whatever window is in front, and also when the user has taken the mouse meanwhile.
TEST_F(ComputerCallTest, AReleaseIsNeverRefused) {
  small_screen();
  const cu::WindowInfo editor = window("notes.txt - Editor", 0, 0, 800, 600);
  const cu::WindowInfo hud = window("Tolvar Agent HUD", 1500, 0, 320, 64, /*own=*/true);
  const cu::WindowInfo main_window = window("Tolvar Agent", 200, 100, 1200, 820, /*own=*/true);
  cu::WindowInfo elevated = window("Root terminal", 0, 0, 800, 600);
  elevated.foreground = true;
  elevated.elevated = true;
  struct Case {
    const char* what;
    std::vector<cu::WindowInfo> windows;
    cu::CursorPos cursor;  // where the pointer is when the button is let go
    bool takeover_guard;
    // Compared as a prefix, so each text only needs to be long enough to tell which refusal it is.
    std::string refused;  // what a press there is refused with
  };
  // Every case has a reason that refuses a press, and the release must get past it. In the last
  // one the pointer rests at (700, 500), about 846 px from the agent's last position at (10, 10),
  // far beyond what the takeover guard lets pass.
  const Case cases[] = {
      {"over the main window",
       {main_window, editor},
       {900, 700},
       false,
       "refused: physical (900, 700) is inside"},
      {"over the HUD", {editor, hud}, {1600, 20}, false, "refused: physical (1600, 20) is inside"},
      {"into an elevated window",
       {elevated},
       {20, 20},
       false,
       "The foreground window \"Root terminal\" runs elevated"},
      {"after the user took the mouse", {editor}, {700, 500}, true, "The user moved the mouse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    config.takeover_guard = c.takeover_guard;
    // The press has to succeed first, so it is made with only the editor on screen; the case's own
    // windows come in after the button is down.
    desktop->set_windows({editor});
    auto tool = tool_with_screenshot();
    // Gives the takeover guard a known agent position to compare with. Without a move by the agent
    // the last case would have nothing to detect.
    ASSERT_FALSE(call(*tool, R"({"action":"mouse_move","coordinate":[10,10]})").is_error);
    ASSERT_FALSE(call(*tool, R"({"action":"left_mouse_down"})").is_error);
    // Asserted, because the release below proves nothing unless a button is really down at this
    // point.
    ASSERT_THAT(desktop->held(), ElementsAre("button left"));

    desktop->set_windows(c.windows);
    desktop->set_cursor(c.cursor);
    desktop->clear_calls();
    const auto released = call(*tool, R"({"action":"left_mouse_up"})");
    EXPECT_FALSE(released.is_error) << text_of(released);
    EXPECT_EQ(text_of(released), "left_mouse_up");
    // The exact list shows that the refusals are skipped, not merely passed: no foreground window,
    // window list or pointer is read. Only the question whether the backend can send input is
    // still asked.
    EXPECT_THAT(desktop->calls(), ElementsAre("describe_backend", "mouse_button left up"));
    EXPECT_THAT(desktop->held(), IsEmpty());
    // Even with the pointer far from where the agent left it, a release neither pauses the run nor
    // reports a takeover.
    EXPECT_EQ(context.pause.pause_reason(), std::nullopt);

    // A press in the same place is still refused.
    const auto pressed = call(*tool, R"({"action":"left_mouse_down"})");
    // Shows that the case's obstacle was real, so the release went through because it is a release
    // and not because nothing stood in its way.
    EXPECT_TRUE(pressed.is_error);
    EXPECT_THAT(text_of(pressed), ::testing::StartsWith(c.refused));
    EXPECT_THAT(desktop->held(), IsEmpty());
    // In the takeover case the refused press has paused the run. A new context keeps that pause
    // from reaching a later case.
    context = tolvar::tools::ToolContext{};
  }
}

// The guard measures the straight-line distance between the pointer and the agent's last position
// and pauses only above 8 px. From (100, 100), the point (108, 100) is exactly 8 away and passes.
// (106, 106) is the root of 72 away, about 8.49, and pauses, although neither axis moved by more
// than 6.
TEST_F(ComputerCallTest, TakeoverGuardPausesBeyondTheThreshold) {
  small_screen();
  config.takeover_guard = true;
  struct Case {
    const char* what;
    cu::CursorPos user;
    bool paused;
  };
  const Case cases[] = {
      {"moved exactly 8 px", {108, 100}, false},
      {"moved (6, 6), about 8.49 px", {106, 106}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A pause lives in the context, so each case starts with a new one.
    context = tolvar::tools::ToolContext{};
    auto tool = tool_with_screenshot();
    // The guard compares with the last position the agent itself moved to, so the agent has to
    // move once before the user does.
    ASSERT_FALSE(call(*tool, R"({"action":"mouse_move","coordinate":[100,100]})").is_error);
    desktop->set_cursor(c.user);
    desktop->clear_calls();
    const auto output = call(*tool, R"({"action":"mouse_move","coordinate":[50,50]})");
    EXPECT_EQ(output.is_error, c.paused);
    if (!c.paused) {
      EXPECT_FALSE(context.pause.pause_reason().has_value());
      continue;
    }
    EXPECT_EQ(text_of(output),
              "The user moved the mouse, so the run is paused. After the user resumes, take a new screenshot "
              "before acting.");
    EXPECT_EQ(context.pause.pause_reason(), "You moved the mouse \u2014 agent paused.");
    // Gives the order of the checks: input support, elevated foreground window, then the pointer
    // for the takeover guard, with the window list read before it. No move_cursor follows, so the
    // pointer stays where the user put it.
    EXPECT_THAT(desktop->calls(),
                ElementsAre("describe_backend", "foreground_window", "list_windows", "get_cursor"));
    // The takeover also drops the remembered position. If it were kept, the first action after the
    // user resumes would measure the same distance and pause the run again.
    EXPECT_FALSE(tool->agent_cursor().has_value());
    // The agent has not moved the pointer since, so the guard has nothing to compare with.
    EXPECT_FALSE(call(*tool, R"({"action":"mouse_move","coordinate":[50,50]})").is_error);
  }
}

TEST_F(ComputerCallTest, TakeoverGuardNeedsTheSettingAndTheBackend) {
  small_screen();
  config.takeover_guard = true;
  records::ComputerInfo no_guard = desktop->describe_backend();
  // Only this flag is cleared, in a copy of the fake's own info, so input stays available and the
  // setting above is still on. The guard needs both, and one of them off is enough to disable it.
  no_guard.takeover_guard = false;
  desktop->set_info(no_guard);
  auto tool = tool_with_screenshot();
  ASSERT_FALSE(call(*tool, R"({"action":"mouse_move","coordinate":[100,100]})").is_error);
  // About 1131 px from the agent's position, so an active guard would certainly pause the run.
  desktop->set_cursor(cu::CursorPos{900, 900});
  EXPECT_FALSE(call(*tool, R"({"action":"mouse_move","coordinate":[50,50]})").is_error);
  EXPECT_FALSE(context.pause.pause_reason().has_value());
}

TEST_F(ComputerCallTest, ControlActionTraces) {
  // The expected texts give the same numbers for screenshot and physical points, so they hold only
  // while the screen is not scaled.
  small_screen();
  struct Case {
    const char* what;
    std::string args;
    // Compared whole and in order, so an extra, missing or swapped operation fails the case.
    std::vector<std::string> trace;
    std::string text;
  };
  // Longer than two chunks of kTypeChunkChars: 50 characters go out as 24, 24 and 2.
  const std::string fifty(50, 'x');
  // The drag goes to its start before it presses, so the button goes down at the right place.
  std::vector<std::string> drag{"move_cursor 100 100", "mouse_button left down"};
  // The way from (100, 100) to (112, 124) is split into kDragSteps equal parts: 12 / 12 = 1 px
  // across and 24 / 12 = 2 px down for each step. The last step lands exactly on the end.
  for (const char* at : {"101 102", "102 104", "103 106", "104 108", "105 110", "106 112", "107 114",
                         "108 116", "109 118", "110 120", "111 122", "112 124"}) {
    // The pause comes before each move, so there is also one between the press and the first move.
    drag.emplace_back("sleep 15 ms");
    drag.push_back(std::string("move_cursor ") + at);
  }
  drag.emplace_back("mouse_button left up");
  // An action at the cursor reads the pointer for the own-window check; the drag reads it again where
  // it starts.
  std::vector<std::string> drag_from_cursor = drag;
  // Only the two reads are added. The drag still moves to the start it has read, which is (100,
  // 100) in this test, and then runs like the one with a named start.
  drag_from_cursor.insert(drag_from_cursor.begin(), {"get_cursor", "get_cursor"});
  // Tabs and line feeds go out as key taps between the text chunks. CR LF gives one Enter, so
  // "a\r\nb" counts 3 characters, and a lone CR at the end is neither sent nor counted. Characters
  // are counted, not bytes: "é€x" is 3 although it takes 6 bytes in UTF-8. Modifiers go down in
  // the order given and up in reverse. For combos, prepare_typing gets only the character keys,
  // "c" in "ctrl+c Return", and is not called when there are none.
  const Case cases[] = {
      {"type with a tab and a line feed",
       R"({"action":"type","text":"hello\tworld\n"})",
       {"prepare_typing \"hello\tworld\n\"", "type_text \"hello\"", "key_event Tab down", "key_event Tab up",
        "type_text \"world\"", "key_event Enter down", "key_event Enter up", "typing_read"},
       "typed 12 characters (ending with Enter)"},
      {"type 50 letters",
       R"({"action":"type","text":")" + fifty + R"("})",
       {"prepare_typing \"" + fifty + "\"", "type_text \"" + std::string(24, 'x') + "\"",
        "type_text \"" + std::string(24, 'x') + "\"", "type_text \"xx\"", "typing_read"},
       "typed 50 characters"},
      {"type a CR LF b",
       R"({"action":"type","text":"a\r\nb"})",
       {"prepare_typing \"a\r\nb\"", "type_text \"a\"", "key_event Enter down", "key_event Enter up",
        "type_text \"b\"", "typing_read"},
       "typed 3 characters"},
      {"type abc CR",
       R"({"action":"type","text":"abc\r"})",
       {"prepare_typing \"abc\r\"", "type_text \"abc\"", "typing_read"},
       "typed 3 characters"},
      {"type counts characters",
       R"({"action":"type","text":"é€x"})",
       {"prepare_typing \"é€x\"", "type_text \"é€x\"", "typing_read"},
       "typed 3 characters"},
      {"double click at the cursor",
       R"({"action":"double_click"})",
       {"get_cursor", "mouse_button left down", "mouse_button left up", "mouse_button left down",
        "mouse_button left up"},
       std::string("double_click at the cursor") + kOnMonitor},
      {"click with modifiers",
       R"({"action":"right_click","coordinate":[100,200],"combo":"shift+ctrl"})",
       {"move_cursor 100 200", "key_event Shift down", "key_event Ctrl down", "mouse_button right down",
        "mouse_button right up", "key_event Ctrl up", "key_event Shift up"},
       std::string("right_click at (100, 200) \u2192 physical (100, 200)") + kOnMonitor},
      {"triple click",
       R"({"action":"triple_click","coordinate":[5,6]})",
       {"move_cursor 5 6", "mouse_button left down", "mouse_button left up", "mouse_button left down",
        "mouse_button left up", "mouse_button left down", "mouse_button left up"},
       std::string("triple_click at (5, 6) \u2192 physical (5, 6)") + kOnMonitor},
      {"drag", R"({"action":"left_click_drag","start_coordinate":[100,100],"coordinate":[112,124]})", drag,
       std::string("drag from (100, 100) to (112, 124) (physical (100, 100) \u2192 (112, 124))") +
           kOnMonitor},
      {"drag from the cursor", R"({"action":"left_click_drag","coordinate":[112,124]})", drag_from_cursor,
       std::string("drag from cursor to (112, 124) (physical (100, 100) \u2192 (112, 124))") + kOnMonitor},
      {"mouse down",
       R"({"action":"left_mouse_down"})",
       {"get_cursor", "mouse_button left down"},
       "left_mouse_down (held until left_mouse_up or E-STOP)"},
      {"scroll at the cursor",
       R"({"action":"scroll"})",
       {"get_cursor", "scroll_wheel down 3"},
       std::string("scroll Down \u00d73") + kOnMonitor},
      {"scroll at a point",
       R"({"action":"scroll","direction":"left","amount":2,"coordinate":[7,8]})",
       {"move_cursor 7 8", "scroll_wheel left 2"},
       std::string("scroll Left \u00d72 at (7, 8) \u2192 physical (7, 8)") + kOnMonitor},
      {"mouse move",
       R"({"action":"mouse_move","coordinate":[320,200]})",
       {"move_cursor 320 200"},
       std::string("mouse_move at (320, 200) \u2192 physical (320, 200)") + kOnMonitor},
      {"two combos",
       R"({"action":"key","combo":"ctrl+c Return"})",
       {"prepare_typing \"c\"", "key_event Ctrl down", "key_event 'c' down", "key_event 'c' up",
        "key_event Ctrl up", "key_event Enter down", "key_event Enter up"},
       "key Ctrl+C Enter"},
      {"hold",
       R"({"action":"hold_key","combo":"ctrl+a","ms":500})",
       {"prepare_typing \"a\"", "key_event Ctrl down", "key_event 'a' down", "sleep 500 ms",
        "key_event 'a' up", "key_event Ctrl up"},
       "hold_key Ctrl+A for 500 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set for each case, because the cases share one desktop. The drag from the cursor counts on
    // this exact point for its trace and its text.
    desktop->set_cursor(cu::CursorPos{100, 100});
    auto tool = tool_with_screenshot();
    const auto output = call(*tool, c.args);
    EXPECT_FALSE(output.is_error) << text_of(output);
    EXPECT_EQ(text_of(output), c.text);
    EXPECT_EQ(acted(), c.trace);
  }
}

// The remembered position must be where the last move ended. If a drag left its start there, the
// takeover guard would take the agent's own 12 by 24 px of movement for the user's.
TEST_F(ComputerCallTest, TheAgentCursorFollowsEveryMove) {
  small_screen();
  auto tool = tool_with_screenshot();
  ASSERT_FALSE(
      call(*tool, R"({"action":"left_click_drag","start_coordinate":[100,100],"coordinate":[112,124]})")
          .is_error);
  EXPECT_EQ(tool->agent_cursor(), (cu::PhysicalPoint{112, 124}));
  ASSERT_FALSE(call(*tool, R"({"action":"left_click","coordinate":[3,4]})").is_error);
  EXPECT_EQ(tool->agent_cursor(), (cu::PhysicalPoint{3, 4}));
}

TEST_F(ComputerCallTest, MouseDownKeepsTheButtonHeldAfterTheCall) {
  small_screen();
  auto tool = tool_with_screenshot();
  ASSERT_FALSE(call(*tool, R"({"action":"left_mouse_down"})").is_error);
  // A call that succeeds and was not stopped must not release everything at its end, or a button
  // could never stay down from one call to the next.
  EXPECT_THAT(desktop->held(), ElementsAre("button left"));
  ASSERT_FALSE(call(*tool, R"({"action":"left_mouse_up"})").is_error);
  EXPECT_THAT(desktop->held(), IsEmpty());
}

// Each case makes one operation fail partway through an action. The failed attempt is itself
// recorded, the error text is passed on unchanged, and release_all is the last line in every
// trace.
TEST_F(ComputerCallTest, AFailedActionReleasesAllHeldInputBeforeItAnswers) {
  small_screen();
  struct Case {
    const char* what;
    const char* args;
    const char* failing;  // the operation that fails
    // With 0 the first call fails. The drag's 3 lets the move to the start and two steps through,
    // so the third step fails.
    std::size_t after;    // how many of its calls succeed first
    std::vector<std::string> trace;
    const char* text;
  };
  // A failed press gets no matching release from the action, but what was already held around it
  // does: Ctrl goes up after the failed click, and the button after the failed drag step. When the
  // second modifier's press fails, the first one is left down with no release of its own, and
  // release_all is what lets go of it. The drag from (1, 1) to (13, 13) moves 1 px a step.
  const Case cases[] = {
      {"the click's press",
       R"({"action":"left_click","combo":"ctrl"})",
       "mouse_button",
       0,
       {"get_cursor", "key_event Ctrl down", "mouse_button left down", "key_event Ctrl up", "release_all"},
       "input failed: press"},
      {"the second press of a double click",
       R"({"action":"double_click"})",
       "mouse_button",
       2,
       {"get_cursor", "mouse_button left down", "mouse_button left up", "mouse_button left down",
        "release_all"},
       "input failed: press"},
      {"a modifier's press",
       R"({"action":"left_click","combo":"ctrl+shift"})",
       "key_event",
       1,
       {"get_cursor", "key_event Ctrl down", "key_event Shift down", "release_all"},
       "input failed: press"},
      {"the third move of a drag",
       R"({"action":"left_click_drag","start_coordinate":[1,1],"coordinate":[13,13]})",
       "move_cursor",
       3,
       {"move_cursor 1 1", "mouse_button left down", "sleep 15 ms", "move_cursor 2 2", "sleep 15 ms",
        "move_cursor 3 3", "sleep 15 ms", "move_cursor 4 4", "mouse_button left up", "release_all"},
       "input failed: press"},
      // The first read is the own-window check's.
      {"the drag's cursor",
       R"({"action":"left_click_drag","coordinate":[13,13]})",
       "get_cursor",
       1,
       {"get_cursor", "get_cursor", "release_all"},
       "input failed: press"},
      {"the Enter tap's press",
       R"({"action":"type","text":"a\n"})",
       "key_event",
       0,
       {"prepare_typing \"a\n\"", "type_text \"a\"", "key_event Enter down", "release_all"},
       "input failed: press"},
      {"the release of a hold",
       R"({"action":"hold_key","combo":"shift","ms":10})",
       "key_event",
       1,
       {"key_event Shift down", "sleep 10 ms", "key_event Shift up", "release_all"},
       "input failed: press"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto tool = tool_with_screenshot();
    // Starts at zero after the tool took its screenshot and before the hook is set, so only
    // matching operations of the call under test are counted.
    std::size_t seen = 0;
    const std::string failing = c.failing;
    desktop->on_call([&, failing](const std::string& line) {
      // The count goes up only for lines that match, because the right side of && is not evaluated
      // otherwise. With after = 1, the first match compares 0 and the second compares 1 and sets
      // the failure. The hook runs before the fake decides the outcome, so the operation being
      // recorded is already the one that fails.
      if (line.starts_with(failing) && seen++ == c.after) desktop->fail(failing, "input failed: press");
    });
    const auto output = call(*tool, c.args);
    // The hook refers to locals of this turn, while the desktop lives on into the next one, so it
    // must be taken off before they go out of scope.
    desktop->on_call(nullptr);
    desktop->fail(failing, "");
    EXPECT_TRUE(output.is_error);
    EXPECT_EQ(text_of(output), c.text);
    EXPECT_EQ(acted(), c.trace);
    EXPECT_THAT(desktop->held(), IsEmpty());
  }
}

// The stop arrives while the first of three chunks (24, 24 and 12) is being sent. That chunk is
// finished and counted, no further one is started, and the call does not wait for the window to
// read the text.
TEST_F(ComputerCallTest, AStoppedTypingEndsAfterTheChunkInFlightAndReleases) {
  small_screen();
  auto tool = tool_with_screenshot();
  std::stop_source stop;
  desktop->on_call([&](const std::string& line) {
    if (line.starts_with("type_text")) stop.request_stop();
  });
  const auto output =
      call(*tool, R"({"action":"type","text":")" + std::string(60, 'y') + R"("})", stop.get_token());
  EXPECT_TRUE(output.is_error);
  EXPECT_EQ(text_of(output), "stopped after typing 24 characters");
  EXPECT_EQ(acted(), (std::vector<std::string>{"prepare_typing \"" + std::string(60, 'y') + "\"",
                                               "type_text \"" + std::string(24, 'y') + "\"", "release_all"}));
}

// The backend tells how much of a text it can type unchanged: typing ends there with a result that says
// how much was typed, why no more and where the rest begins. The waits it names come first, as long as it
// names them (kTypingWaitLimit at most), and a stop cuts a wait short with the reason. Keys off the layout
// wait under the same rule.
TEST_F(ComputerCallTest, TypingStopsWhereTheKeyboardRunsOutOfRoom) {
  small_screen();
  // Three different letters make the place of the cut visible. After 30 characters the rest starts
  // in the middle of the b's, so the quoted part is ten b's and ten c's.
  const std::string sixty = std::string(20, 'a') + std::string(20, 'b') + std::string(20, 'c');
  const std::string full = "the keyboard is full";
  struct Case {
    const char* what;
    std::string text;
    // The answers to prepare_typing, used up in order. Once they run out, the fake finds room for
    // the whole text.
    std::vector<cu::TypingRoom> rooms;
    bool stop_in_wait;
    std::vector<std::string> trace;
    bool is_error;
    std::string result;
  };
  const std::string reason = "the window is reading";
  // One of the two characters of "éx" has room, yet a named wait comes first: typing starts only
  // when everything fits or no more waiting is due.
  const cu::TypingRoom waiting{
      .typeable = 1, .shortfall = reason, .retry_after = std::chrono::milliseconds(50)};
  // The cut at 30 characters gives a chunk of 24 and one of 6. The rest is quoted up to 20
  // characters, with an ellipsis when there is more. A wait is ignored when the whole text already
  // fits. At the limit, three waits of 10 s use up the 30 s of kTypingWaitLimit, so the fourth
  // answer is taken as it stands and its one character is typed. typing_read follows only when
  // something was typed.
  const Case cases[] = {
      {"cut short inside a chunk",
       sixty,
       {{.typeable = 30, .shortfall = full}},
       false,
       {"prepare_typing \"" + sixty + "\"", "type_text \"" + sixty.substr(0, 24) + "\"",
        "type_text \"" + sixty.substr(24, 6) + "\"", "typing_read", "release_all"},
       true,
       "stopped after typing 30 characters: the keyboard is full. The rest of the text, "
       "\u00AB" +
           sixty.substr(30, 20) + "\u2026\u00BB, was not typed; type it in a further call"},
      {"cut short after a line feed",
       "ab\ncd",
       {{.typeable = 3, .shortfall = full}},
       false,
       {"prepare_typing \"ab\ncd\"", "type_text \"ab\"", "key_event Enter down", "key_event Enter up",
        "typing_read", "release_all"},
       true,
       "stopped after typing 3 characters: the keyboard is full. The rest of the text, \u00ABcd\u00BB, was "
       "not typed; type it in a further call"},
      {"nothing typeable",
       "\u00e9x",
       {{.typeable = 0, .shortfall = full}},
       false,
       {"prepare_typing \"\u00e9x\"", "release_all"},
       true,
       "stopped after typing 0 characters: the keyboard is full. The rest of the text, \u00AB\u00e9x\u00BB, "
       "was not typed; type it in a further call"},
      {"a wait first, then all of it",
       "\u00e9x",
       {{.typeable = 1, .shortfall = full, .retry_after = std::chrono::milliseconds(4500)}},
       false,
       {"prepare_typing \"\u00e9x\"", "sleep 4500 ms", "prepare_typing \"\u00e9x\"", "type_text \"\u00e9x\"",
        "typing_read"},
       false,
       "typed 2 characters"},
      {"no wait when all of it is typeable",
       "\u00e9x",
       {{.typeable = 2, .retry_after = std::chrono::milliseconds(4500)}},
       false,
       {"prepare_typing \"\u00e9x\"", "type_text \"\u00e9x\"", "typing_read"},
       false,
       "typed 2 characters"},
      {"a stop during the wait",
       "\u00e9x",
       {{.typeable = 1, .shortfall = full, .retry_after = std::chrono::milliseconds(4500)}},
       true,
       {"prepare_typing \"\u00e9x\"", "sleep 4500 ms", "release_all"},
       true,
       "stopped after typing 0 characters while waiting: the keyboard is full"},
      {"waits while the backend names a wait",
       "\u00e9x",
       {waiting, waiting},
       false,
       {"prepare_typing \"\u00e9x\"", "sleep 50 ms", "prepare_typing \"\u00e9x\"", "sleep 50 ms",
        "prepare_typing \"\u00e9x\"", "type_text \"\u00e9x\"", "typing_read"},
       false,
       "typed 2 characters"},
      {"the wait ends at its limit",
       "\u00e9x",
       {{.typeable = 1, .shortfall = reason, .retry_after = std::chrono::seconds(10)},
        {.typeable = 1, .shortfall = reason, .retry_after = std::chrono::seconds(10)},
        {.typeable = 1, .shortfall = reason, .retry_after = std::chrono::seconds(10)},
        {.typeable = 1, .shortfall = reason, .retry_after = std::chrono::seconds(10)}},
       false,
       {"prepare_typing \"\u00e9x\"", "sleep 10000 ms", "prepare_typing \"\u00e9x\"", "sleep 10000 ms",
        "prepare_typing \"\u00e9x\"", "sleep 10000 ms", "prepare_typing \"\u00e9x\"", "type_text \"\u00e9\"",
        "typing_read", "release_all"},
       true,
       "stopped after typing 1 characters: the window is reading. The rest of the text, \u00abx\u00bb, was "
       "not "
       "typed; type it in a further call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto tool = tool_with_screenshot();
    desktop->set_typing_rooms(c.rooms);
    std::stop_source stop;
    desktop->on_call([&](const std::string& line) {
      // Stops the call as its wait begins, before a single character has been sent.
      if (c.stop_in_wait && line.starts_with("sleep")) stop.request_stop();
    });
    // Built by the JSON writer, because these texts hold raw line feeds, which must be escaped
    // inside a JSON string.
    const auto output = call(
        *tool, tolvar::base::json::to_json(tolvar::base::json::Value{{"action", "type"}, {"text", c.text}}),
        stop.get_token());
    desktop->on_call(nullptr);
    EXPECT_EQ(output.is_error, c.is_error);
    EXPECT_EQ(text_of(output), c.result);
    EXPECT_EQ(acted(), c.trace);
    EXPECT_THAT(desktop->held(), IsEmpty());
  }
}

// The answer comes once the window has read what was typed: the backend names the waits (kTypingWaitLimit
// at most), a stop ends them with the text typed (a stopped call lets go of held input all the same), and a
// change of the keyboard map under keys the window had not read fails the call with the backend's reason.
TEST_F(ComputerCallTest, TypingAnswersOnceTheWindowHasReadIt) {
  small_screen();
  // The whole text is expected back unchanged: the call adds nothing of its own to the backend's
  // reason.
  const std::string changed =
      "input failed: the keyboard map changed under the text after 2 characters: another program changed it";
  // An answer with a wait means that the window has not read everything yet and should be asked
  // again after that time.
  const cu::TypingRead reading{.retry_after = std::chrono::milliseconds(50)};
  const cu::TypingRead slow{.retry_after = std::chrono::seconds(10)};
  struct Case {
    const char* what;
    // The answers to typing_read, used up in order; when none is left, the window counts as having
    // read the text.
    std::vector<cu::TypingRead> reads;
    std::string failure;
    bool stop_in_wait;
    std::vector<std::string> trace;
    bool is_error;
    std::string result;
  };
  // Running out of time here is no error, unlike running out of room before typing: the text has
  // already been sent. Three waits of 10 s reach the 30 s limit, the fourth answer is not waited
  // on, and the result is the usual one. A stop during the wait also keeps the success text, but
  // adds release_all because the token is stopped. Only a failing typing_read turns the result
  // into an error.
  const Case cases[] = {
      {"read at once",
       {},
       "",
       false,
       {"prepare_typing \"abc\"", "type_text \"abc\"", "typing_read"},
       false,
       "typed 3 characters"},
      {"read after two waits",
       {reading, reading},
       "",
       false,
       {"prepare_typing \"abc\"", "type_text \"abc\"", "typing_read", "sleep 50 ms", "typing_read",
        "sleep 50 ms", "typing_read"},
       false,
       "typed 3 characters"},
      {"the wait ends at its limit",
       {slow, slow, slow, slow},
       "",
       false,
       {"prepare_typing \"abc\"", "type_text \"abc\"", "typing_read", "sleep 10000 ms", "typing_read",
        "sleep 10000 ms", "typing_read", "sleep 10000 ms", "typing_read"},
       false,
       "typed 3 characters"},
      {"a stop ends the wait",
       {reading},
       "",
       true,
       {"prepare_typing \"abc\"", "type_text \"abc\"", "typing_read", "sleep 50 ms", "release_all"},
       false,
       "typed 3 characters"},
      {"the map changed under the text",
       {},
       changed,
       false,
       {"prepare_typing \"abc\"", "type_text \"abc\"", "typing_read", "release_all"},
       true,
       changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto tool = tool_with_screenshot();
    desktop->set_typing_reads(c.reads);
    desktop->fail("typing_read", c.failure);
    std::stop_source stop;
    // The stop comes in the wait after typing, when all three characters are out, so the result
    // still counts all of them.
    desktop->on_call([&](const std::string& line) {
      if (c.stop_in_wait && line.starts_with("sleep")) stop.request_stop();
    });
    const auto output = call(*tool, R"({"action":"type","text":"abc"})", stop.get_token());
    desktop->on_call(nullptr);
    desktop->fail("typing_read", "");
    EXPECT_EQ(output.is_error, c.is_error);
    EXPECT_EQ(text_of(output), c.result);
    EXPECT_EQ(acted(), c.trace);
  }
}

// A key off the layout is readied and waited for as typing does before it is pressed; a stop during that
// wait presses nothing and gives the reason.
TEST_F(ComputerCallTest, KeysOffTheLayoutWaitAsTypingWaits) {
  small_screen();
  // With no room for the one character, the call cannot press the key yet and has to wait.
  const cu::TypingRoom waiting{
      .typeable = 0, .shortfall = "the window is reading", .retry_after = std::chrono::milliseconds(50)};
  struct Case {
    const char* what;
    std::string args;
    bool stop_in_wait;
    std::vector<std::string> trace;
    // None when the call must succeed; otherwise the exact error text.
    std::optional<std::string> failure;
  };
  // Only "é" is readied, not the modifier beside it. Ctrl goes down after the wait is over, so no
  // key is held while the call waits, and a stop in that time leaves nothing pressed.
  const Case cases[] = {
      {"key",
       R"({"action":"key","combo":"ctrl+\u00e9"})",
       false,
       {"prepare_typing \"\u00e9\"", "sleep 50 ms", "prepare_typing \"\u00e9\"", "key_event Ctrl down",
        "key_event '\u00e9' down", "key_event '\u00e9' up", "key_event Ctrl up"},
       std::nullopt},
      {"key stopped while waiting",
       R"({"action":"key","combo":"ctrl+\u00e9"})",
       true,
       {"prepare_typing \"\u00e9\"", "sleep 50 ms", "release_all"},
       "stopped while waiting: the window is reading"},
      {"hold_key stopped while waiting",
       R"({"action":"hold_key","combo":"\u00e9","ms":100})",
       true,
       {"prepare_typing \"\u00e9\"", "sleep 50 ms", "release_all"},
       "stopped while waiting: the window is reading"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto tool = tool_with_screenshot();
    // A single answer that asks for a wait: the second prepare_typing of the first case then finds
    // room and the combo goes out.
    desktop->set_typing_rooms({waiting});
    std::stop_source stop;
    desktop->on_call([&](const std::string& line) {
      if (c.stop_in_wait && line.starts_with("sleep")) stop.request_stop();
    });
    const auto output = call(*tool, c.args, stop.get_token());
    desktop->on_call(nullptr);
    // The result text is added to the message, so an unexpected error shows its reason.
    EXPECT_EQ(output.is_error, c.failure.has_value()) << text_of(output);
    if (c.failure) {
      EXPECT_EQ(text_of(output), *c.failure);
    }
    EXPECT_EQ(acted(), c.trace);
    EXPECT_THAT(desktop->held(), IsEmpty());
  }
}

TEST_F(ComputerCallTest, AStoppedHoldLetsGoAtOnce) {
  small_screen();
  // This setting accounts for the second line of the result below. The stopped typing call in
  // TypingAnswersOnceTheWindowHasReadIt does not set it and gets its result text alone.
  config.step_mode = true;
  auto tool = tool_with_screenshot();
  std::stop_source stop;
  desktop->on_call([&](const std::string& line) {
    // Stops the call as the hold begins, with both keys already down.
    if (line.starts_with("sleep 5000")) stop.request_stop();
  });
  const auto output = call(*tool, R"({"action":"hold_key","combo":"alt+tab","ms":5000})", stop.get_token());
  EXPECT_FALSE(output.is_error);
  // A hold cut short is still a success, and the text names the 5000 ms asked for, not the time
  // the keys were really down.
  EXPECT_EQ(text_of(output), "hold_key Alt+Tab for 5000 ms\n(stopped before the screenshot)");
  // The action lets go of its own keys in reverse order. release_all comes after that, because the
  // call ended with its token stopped.
  EXPECT_EQ(acted(), (std::vector<std::string>{"key_event Alt down", "key_event Tab down", "sleep 5000 ms",
                                               "key_event Tab up", "key_event Alt up", "release_all"}));
}

// Calls perform_action directly, so neither the refusals nor the release at the end of
// computer_call take part.
TEST_F(ComputerCallTest, PerformActionChecksTheTokenBeforeEachCombo) {
  small_screen();
  auto tool = tool_with_screenshot();
  std::stop_source stop;
  // Stopped before the start, so neither of the two combos may be pressed or even readied.
  stop.request_stop();
  auto action = cu::parse_action(args_of(R"({"action":"key","combo":"a b"})"));
  ASSERT_TRUE(action.has_value());
  // Neither action has a target, so the list of mapped points is empty.
  EXPECT_EQ(cu::perform_action(*tool, *action, {}, "", stop.get_token()),
            std::unexpected(std::string("stopped")));
  auto observing = cu::parse_action(args_of(R"({"action":"wait"})"));
  EXPECT_EQ(cu::perform_action(*tool, *observing, {}, "", {}),
            std::unexpected(std::string("not a control action")));
  // Covers both calls above. It also relies on tool_with_screenshot leaving the record empty, as
  // nothing clears it in this test.
  EXPECT_THAT(desktop->calls(), IsEmpty());
}

TEST_F(ComputerCallTest, ActionsWithoutPointsNeedNoScreenshot) {
  small_screen();
  // Built without a screenshot on purpose: typing and keys need no mapping and must work from the
  // very first call.
  auto tool = make_tool();
  EXPECT_FALSE(call(*tool, R"({"action":"type","text":"hi"})").is_error);
  EXPECT_FALSE(call(*tool, R"({"action":"key","combo":"Escape"})").is_error);
  // The two successful calls before it have not given the tool a screenshot to map by, so a click
  // with a point is still refused.
  EXPECT_EQ(text_of(call(*tool, R"({"action":"left_click","coordinate":[1,1]})")),
            "take a screenshot first so coordinates can be mapped");
}

}  // namespace
