/*
 * Checks what prepare_action reports about a computer call before it runs: its permission class,
 * the reasons to ask, and the detail shown in the question. The tests go through the tool's assess
 * against a fake desktop that logs the calls it receives, so they can verify both the answer and
 * which desktop queries were needed for it. Most are tables of cases: each case sets up windows,
 * pointer or backend info, takes a fresh or shared tool, and compares the preview. One test calls
 * the sensitive-window matcher directly, and the last feeds the assessments to the approval
 * decision to see whether a call runs or becomes a question.
 */
#include "computer-use/computer_preview.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "approvals/decision.h"
#include "approvals/estop_latch.h"
#include "computer-use/computer_call.h"
#include "testing/computer_test_fixture.h"

namespace {

namespace cu = tolvar::computer_use;
namespace records = tolvar::records;
using cu::test::args_of;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tolvar::testing::monitor;
using Computer = records::approval_detail::Computer;

// Builds one desktop window from its title, program name and rectangle, given as left, top, width
// and height. `elevated` is not set here; prepare_action reads an unset value as not elevated, and
// the test that needs an elevated window sets the field afterwards.
cu::WindowInfo window(std::string title, std::string app, std::int32_t x, std::int32_t y, std::int32_t w,
                      std::int32_t h, bool foreground = false, bool own = false) {
  // Designated initializers must follow the order in which WindowInfo declares its members, so
  // reordering them here breaks the build.
  return cu::WindowInfo{.title = std::move(title),
                        .app_name = std::move(app),
                        .x = x,
                        .y = y,
                        .width = w,
                        .height = h,
                        .foreground = foreground,
                        .own = own};
}

// Adds two shortcuts to the shared fixture: one runs an assessment that is expected to succeed,
// the other reads the computer detail out of the resulting preview.
class ComputerPreviewTest : public cu::test::ComputerFixture {
 protected:
  // Uses EXPECT rather than ASSERT because ASSERT macros need a function that returns void. After
  // a failure the caller gets a default preview and its own expectations still run.
  tolvar::tools::ToolPreview assess(const cu::ComputerTool& tool, std::string_view args) {
    auto preview = tool.assess(args_of(args), context);
    EXPECT_TRUE(preview.has_value()) << (preview ? "" : preview.error());
    return preview ? std::move(*preview) : tolvar::tools::ToolPreview{};
  }

  // std::get throws when the preview holds another kind of detail. The result refers into
  // `preview`, so keep the preview in a local for as long as the detail is used.
  static const Computer& detail(const tolvar::tools::ToolPreview& preview) {
    return std::get<Computer>(preview.detail);
  }
};

// Parsing is the first step of prepare_action, and its error text is returned as it is. The empty
// call log shows that the refusal comes before any question to the desktop.
TEST_F(ComputerPreviewTest, ArgumentsTheParserRefusesFailTheAssessment) {
  auto tool = make_tool();
  auto preview = tool->assess(args_of(R"({"action":"type"})"), context);
  ASSERT_FALSE(preview.has_value());
  EXPECT_EQ(preview.error(), "`type` needs `text`");
  EXPECT_THAT(desktop->calls(), IsEmpty());
}

// Whatever is in front, a sensitive window or our own main window (in front right after Send), an
// observing call is judged without the desktop: no window list, no capture, no hard guard.
TEST_F(ComputerPreviewTest, ObservingActionsAreReadOnlyAndLeaveTheDesktopAlone) {
  // Turned on to show that observing calls return before this setting is looked at: `ask_reason`
  // stays empty below.
  config.confirm_each_action = true;
  // Either window in front would give a control action a hard guard, the first through its KeePass
  // title and the second through its own name, so an empty guard below means that the window was
  // not considered.
  const std::vector<cu::WindowInfo> fronts[] = {
      {window("Vault.kdbx - KeePass", "keepassxc", 0, 0, 10, 10, /*foreground=*/true)},
      {window("Tolvar Agent", "tolvar-agent", 0, 0, 10, 10, /*foreground=*/true, /*own=*/true)},
  };
  // `name` is expected twice: as the grant key and as the action name in the detail.
  struct Case {
    const char* args;
    const char* name;
    const char* summary;
  };
  // The two screenshot cases differ in summary but share the grant key "screenshot", because the
  // key is the action name alone. A grant therefore does not distinguish a region from the full
  // monitor.
  const Case cases[] = {
      {R"({"action":"screenshot"})", "screenshot", "screenshot"},
      {R"({"action":"screenshot","region":[0,0,5,5]})", "screenshot", "screenshot of region [0, 0, 5, 5]"},
      {R"({"action":"screen_info"})", "screen_info", "screen_info"},
      {R"({"action":"cursor_position"})", "cursor_position", "cursor_position"},
      {R"({"action":"wait","ms":20})", "wait", "wait 20 ms"},
  };
  for (const std::vector<cu::WindowInfo>& front : fronts) {
    desktop->set_windows(front);
    for (const Case& c : cases) {
      SCOPED_TRACE(front.front().title + " " + c.args);
      auto tool = make_tool();
      // Empties the log after the tool is built, so what is counted below comes from the
      // assessment alone.
      desktop->clear_calls();
      const auto preview = assess(*tool, c.args);
      const tolvar::tools::ToolAssessment& a = preview.assessment;
      EXPECT_EQ(a.tool, "computer");
      EXPECT_EQ(a.permission_class, records::PermissionClass::ReadOnly);
      EXPECT_EQ(a.qualifier, "observe");
      EXPECT_EQ(a.grant_key, c.name);
      EXPECT_EQ(a.hard_guard, std::nullopt);
      EXPECT_EQ(a.ask_reason, std::nullopt);
      EXPECT_EQ(preview.summary, c.summary);
      // Compares the whole record with one that has only action and params set, so a stray point,
      // key, note, image or monitor would fail here too.
      EXPECT_EQ(detail(preview), (Computer{.action = c.name, .params = args_of(c.args)}));
      EXPECT_THAT(desktop->calls(), IsEmpty());
      // A control action would have captured a screenshot at this point, since the tool has none
      // yet.
      EXPECT_FALSE(tool->latest_screenshot().has_value());
    }
  }
}

// Calls the matcher without a tool or desktop, so each case depends only on the window and the
// pattern list it names.
TEST_F(ComputerPreviewTest, SensitiveWindowPatterns) {
  struct Case {
    const char* what;
    cu::WindowInfo foreground;
    std::vector<std::string> patterns;
    std::optional<std::string> reason;
  };
  const std::vector<std::string> defaults = records::default_computer_config().sensitive_windows;
  // Patterns are tried in list order, not by position in the title: "polkit credential" reports
  // "credential" because that pattern is listed first. They are trimmed and compared without
  // regard to case, beyond ASCII too, so "  MY SECRETS " is reported as "my secrets". The reason
  // quotes the title even when the program name matched, as with "Unlock" and "bitwarden". Blank
  // patterns have to be skipped, since an empty text is contained in every title.
  const Case cases[] = {
      {"title", window("Database.kdbx - KeePass", "", 0, 0, 1, 1, true), defaults,
       "sensitive window \"Database.kdbx - KeePass\" (matches \"keepass\")"},
      {"program name", window("Unlock", "Bitwarden Desktop", 0, 0, 1, 1, true), defaults,
       "sensitive window \"Unlock\" (matches \"bitwarden\")"},
      {"the HUD matches tolvar agent", window("Tolvar Agent HUD", "tolvar-agent", 0, 0, 1, 1, true), defaults,
       "sensitive window \"Tolvar Agent HUD\" (matches \"tolvar agent\")"},
      {"blank patterns never match", window("anything", "x", 0, 0, 1, 1, true), {"   ", ""}, std::nullopt},
      {"a pattern in capitals",
       window("my secrets", "", 0, 0, 1, 1, true),
       {"  MY SECRETS "},
       "sensitive window \"my secrets\" (matches \"my secrets\")"},
      {"unicode case",
       window("ÉTAT", "", 0, 0, 1, 1, true),
       {"état"},
       "sensitive window \"ÉTAT\" (matches \"état\")"},
      {"the first matching pattern",
       window("polkit credential", "", 0, 0, 1, 1, true),
       {"credential", "polkit"},
       "sensitive window \"polkit credential\" (matches \"credential\")"},
      {"unremarkable", window("Editor", "gedit", 0, 0, 1, 1, true), defaults, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cu::sensitive_window_reason(c.foreground, c.patterns), c.reason);
  }
}

TEST_F(ComputerPreviewTest, ControlActionsAreClassControlWithTheirDetail) {
  // Starts with a screenshot in place, so the previews need no capture and none appears among the
  // calls accepted at the end.
  auto tool = tool_with_screenshot();
  struct Case {
    const char* args;
    std::vector<records::ApprovalPoint> points;
    std::optional<std::string> text;
    std::vector<std::string> keys;
    std::vector<std::string> notes;
  };
  // The screenshot maps one to one onto a 1920 by 1080 monitor, so both pixel pairs of a point
  // agree. Fractions are rounded: 10.5 becomes 11 and 1300.4 becomes 1300. An x of 1925 lies past
  // the width, so that scroll yields a note instead of a point.
  const Case cases[] = {
      {R"({"action":"left_click","combo":"ctrl"})", {}, std::nullopt, {"Ctrl"}, {}},
      {R"({"action":"left_click_drag","start_coordinate":[10.5,20],"coordinate":[30,40]})",
       {{11, 20, 11, 20}, {30, 40, 30, 40}},
       std::nullopt,
       {},
       {}},
      {R"({"action":"type","text":"hi\n"})", {}, "hi\n", {}, {}},
      {R"({"action":"key","combo":"ctrl+c Return"})", {}, std::nullopt, {"Ctrl+C", "Enter"}, {}},
      {R"({"action":"mouse_move","coordinate":[1300.4,5]})", {{1300, 5, 1300, 5}}, std::nullopt, {}, {}},
      {R"({"action":"scroll","coordinate":[1925,5]})",
       {},
       std::nullopt,
       {},
       {"(1925, 5) is outside the screenshot; the action will fail."}},
  };
  // Copied once before the loop: a preview reuses the screenshot the tool holds, so every case
  // must show this same image.
  const cu::ScreenshotInfo latest = *tool->latest_screenshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const auto preview = assess(*tool, c.args);
    const tolvar::tools::ToolAssessment& a = preview.assessment;
    EXPECT_EQ(a.permission_class, records::PermissionClass::Control);
    EXPECT_EQ(a.qualifier, "control");
    // Only the observing branch sets a grant key; without one there is nothing for a session grant
    // to match.
    EXPECT_EQ(a.grant_key, std::nullopt);
    EXPECT_EQ(a.hard_guard, std::nullopt);
    EXPECT_EQ(a.ask_reason, std::nullopt);
    EXPECT_FALSE(a.outside_workspace);
    EXPECT_EQ(a.host, std::nullopt);
    const Computer& d = detail(preview);
    EXPECT_EQ(d.params, args_of(c.args));
    EXPECT_EQ(d.points, c.points);
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(d.keys, c.keys);
    EXPECT_EQ(d.notes, c.notes);
    EXPECT_EQ(d.monitor, "0 \"fake-0\"");
    EXPECT_EQ(d.image, (records::PreviewImage{latest.mime, latest.data_b64, 1920, 1080}));
  }
  // A preview never sends input; a click at the cursor reads where the pointer is.
  for (const std::string& line : desktop->calls())
    EXPECT_THAT(line,
                ::testing::AnyOf("describe_backend", "foreground_window", "list_windows", "get_cursor"));
}

TEST_F(ComputerPreviewTest, WithoutAScreenshotThePreviewTakesOneOfTheConfiguredMonitor) {
  // The second monitor begins at x 640, which makes screenshot and physical coordinates differ.
  desktop->set_monitors(
      std::vector{monitor(0, "DP-1", {0, 0, 640, 480}, true), monitor(1, "DP-2", {640, 0, 320, 200})});
  config.monitor = 1;
  auto tool = make_tool();
  const auto preview = assess(*tool, R"({"action":"left_click","coordinate":[10,10]})");
  // The order matters: the backend info decides whether a capture is possible, and the windows are
  // read after it. The pointer is not queried because this click has its own point.
  EXPECT_THAT(desktop->calls(), ElementsAre("describe_backend", "list_monitors", "capture_monitor 1 \"DP-2\"",
                                            "foreground_window", "list_windows"));
  ASSERT_TRUE(detail(preview).image.has_value());
  EXPECT_EQ(detail(preview).image->width, 320U);
  // The point (10, 10) on the second monitor is physical (640 + 10, 10), that is (650, 10).
  EXPECT_EQ(detail(preview).points, (std::vector<records::ApprovalPoint>{{10, 10, 650, 10}}));
  EXPECT_EQ(tool->latest_screenshot()->monitor_index, 1U);

  // A failed capture only leaves the question without a picture, points and mapping notes.
  desktop->fail("capture_monitor", "screen capture failed: x");
  // Needs a new tool: the first one now holds a screenshot and would reuse it without running into
  // the failing capture.
  auto other = make_tool();
  const auto bare = assess(*other, R"({"action":"left_click","coordinate":[10,10]})");
  EXPECT_EQ(detail(bare).image, std::nullopt);
  EXPECT_EQ(detail(bare).monitor, std::nullopt);
  EXPECT_THAT(detail(bare).points, IsEmpty());
  EXPECT_THAT(detail(bare).notes, IsEmpty());
}

TEST_F(ComputerPreviewTest, NotesFromTheBackendAndTheForegroundWindowComeFirst) {
  struct Case {
    const char* what;
    records::SupportLevel input;
    std::vector<std::string> backend_notes;
    bool elevated;
    bool region;
    std::vector<std::string> notes;
  };
  using records::SupportLevel;
  // Partial input copies at most two backend notes, so four become "one" and "two". No input
  // replaces them with a fixed note, and full input drops them. The drag starts at (5, 5), inside
  // each screenshot, so only its end at x 5000 adds a note. The region note comes last because it
  // is added after the points are mapped.
  const Case cases[] = {
      {"partial input copies two notes",
       SupportLevel::Partial,
       {"one", "two", "three", "four"},
       false,
       false,
       {"one", "two", "(5000, 5) is outside the screenshot; the action will fail."}},
      {"no input",
       SupportLevel::NoSupport,
       {"ignored"},
       true,
       false,
       {"This session cannot send input; the action will fail.",
        "The foreground window \"root shell\" runs elevated; this input will not be sent to it.",
        "(5000, 5) is outside the screenshot; the action will fail."}},
      {"after a region screenshot",
       SupportLevel::Full,
       {"ignored"},
       false,
       true,
       {"(5000, 5) is outside the screenshot; the action will fail.",
        "Coordinates refer to a zoomed region screenshot."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cu::WindowInfo front = window("root shell", "xterm", 0, 0, 10, 10, true);
    if (c.elevated) front.elevated = true;
    desktop->set_windows({front});
    auto tool = tool_with_screenshot();
    if (c.region) {
      // The region capture becomes the latest screenshot. Its captured rectangle differs from the
      // monitor's, and that difference is what triggers the region note.
      ASSERT_FALSE(call(*tool, R"({"action":"screenshot","region":[0,0,100,100]})").is_error);
    }
    // Can be set after the screenshots are taken, because each control preview asks the backend to
    // describe itself again.
    desktop->set_info({.session = records::SessionPlatform::X11,
                       .backend = "X11",
                       .screenshot = SupportLevel::Full,
                       .input = c.input,
                       .takeover_guard = true,
                       .notes = c.backend_notes});
    const auto preview =
        assess(*tool, R"({"action":"left_click_drag","start_coordinate":[5,5],"coordinate":[5000,5]})");
    EXPECT_EQ(detail(preview).notes, c.notes);
    // An elevated window in front adds a note but no hard guard; "root shell" matches no sensitive
    // pattern.
    EXPECT_EQ(preview.assessment.hard_guard, std::nullopt);
  }
}

TEST_F(ComputerPreviewTest, HardGuardAndForcedQuestion) {
  // The left edge at x 1500 is what the cases probe: a click at 1600 is inside, one at 1499 is
  // just outside.
  const cu::WindowInfo hud = window("Tolvar Agent HUD", "tolvar-agent", 1500, 0, 320, 64, false, true);
  const cu::WindowInfo main_window = window("Tolvar Agent", "tolvar-agent", 200, 100, 1200, 820, false, true);
  const cu::WindowInfo keepass = window("Vault - KeePass", "", 0, 0, 100, 100, true);
  struct Case {
    const char* what;
    bool confirm;
    std::vector<cu::WindowInfo> windows;
    const char* args;
    std::optional<std::string> hard_guard;
    std::optional<std::string> ask;
  };
  // The foreground window is judged first and the target points later, and a later reason replaces
  // an earlier one. That is why the click at (1600, 10) names the HUD although KeePass is in
  // front. `ask_reason` is set independently, so a case can carry both.
  const Case cases[] = {
      {"confirm each action",
       true,
       {},
       R"({"action":"key","combo":"a"})",
       std::nullopt,
       "Confirm each action is on"},
      {"sensitive window in front",
       false,
       {keepass},
       R"({"action":"type","text":"x"})",
       "sensitive window \"Vault - KeePass\" (matches \"keepass\")",
       std::nullopt},
      {"a click on the HUD beats the sensitive window",
       true,
       {keepass, hud},
       R"({"action":"left_click","coordinate":[1600,10]})",
       "the target is inside the Tolvar Agent HUD",
       "Confirm each action is on"},
      {"a click on the main window",
       false,
       {main_window},
       R"({"action":"left_click","coordinate":[300,300]})",
       "the target is inside the Tolvar Agent window \"Tolvar Agent\"",
       std::nullopt},
      {"the HUD in front matches tolvar agent",
       false,
       {window("Tolvar Agent HUD", "", 1500, 0, 320, 64, true, true)},
       R"({"action":"key","combo":"a"})",
       "sensitive window \"Tolvar Agent HUD\" (matches \"tolvar agent\")",
       std::nullopt},
      // A release only gives control back; whoever set "confirm each action" is still asked.
      {"a release into a sensitive window",
       false,
       {keepass},
       R"({"action":"left_mouse_up"})",
       std::nullopt,
       std::nullopt},
      {"a release with the main window in front",
       true,
       {window("Tolvar Agent", "tolvar-agent", 200, 100, 1200, 820, true, true)},
       R"({"action":"left_mouse_up"})",
       std::nullopt,
       "Confirm each action is on"},
      {"a point next to the HUD",
       false,
       {hud},
       R"({"action":"left_click","coordinate":[1499,10]})",
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    config.confirm_each_action = c.confirm;
    desktop->set_windows(c.windows);
    auto tool = tool_with_screenshot();
    const auto preview = assess(*tool, c.args);
    EXPECT_EQ(preview.assessment.hard_guard, c.hard_guard);
    EXPECT_EQ(preview.assessment.ask_reason, c.ask);
  }
}

// A click, scroll or press without a point lands where the pointer rests: the question says so when
// that is one of our own windows.
TEST_F(ComputerPreviewTest, InputWithoutAPointIsJudgedWhereThePointerIs) {
  const cu::WindowInfo hud = window("Tolvar Agent HUD", "", 1500, 0, 320, 64, false, true);
  const cu::WindowInfo main_window = window("Tolvar Agent", "tolvar-agent", 200, 100, 800, 600, false, true);
  // In front but matching no sensitive pattern, so a hard guard in these cases can only come from
  // the pointer or a target point.
  const cu::WindowInfo editor = window("notes - Editor", "", 0, 0, 100, 100, true);
  struct Case {
    const char* args;
    cu::CursorPos pointer;
    std::optional<std::string> hard_guard;
  };
  // A drag without a start begins at the pointer, so it is judged there as well as at its end. Its
  // end (50, 50) lies on the editor, which gives no reason and leaves the one found at the pointer
  // in place. The pointer at (1400, 900) is outside both of our windows.
  const Case cases[] = {
      {R"({"action":"left_click"})", {1600, 10}, "the target is inside the Tolvar Agent HUD"},
      {R"({"action":"scroll"})", {300, 300}, "the target is inside the Tolvar Agent window \"Tolvar Agent\""},
      {R"({"action":"left_mouse_down"})", {1600, 10}, "the target is inside the Tolvar Agent HUD"},
      // A release only gives control back: nothing to ask about where it lands.
      {R"({"action":"left_mouse_up"})", {300, 300}, std::nullopt},
      {R"({"action":"left_click_drag","coordinate":[50,50]})",
       {1600, 10},
       "the target is inside the Tolvar Agent HUD"},
      {R"({"action":"left_click"})", {1400, 900}, std::nullopt},
      // A pointed click is judged at its point, wherever the pointer is.
      {R"({"action":"left_click","coordinate":[50,50]})", {1600, 10}, std::nullopt},
  };
  desktop->set_windows({editor, hud, main_window});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    desktop->set_cursor(c.pointer);
    auto tool = tool_with_screenshot();
    EXPECT_EQ(assess(*tool, c.args).assessment.hard_guard, c.hard_guard);
  }
}

// What the approval decision makes of the previews under auto_safe, with and without a session grant
// for screenshots: screenshots run whatever is in front, while the hard guard asks about control actions
// even where a grant would allow.
TEST_F(ComputerPreviewTest, TheDecisionRunsScreenshotsAndAsksAboutControlOnSensitiveWindows) {
  const cu::WindowInfo keepass = window("Vault - KeePass", "", 0, 0, 100, 100, true);
  const cu::WindowInfo editor = window("notes - Editor", "", 0, 0, 100, 100, true);
  const cu::WindowInfo main_window = window("Tolvar Agent", "tolvar-agent", 200, 100, 800, 600, false, true);
  const cu::WindowInfo main_in_front = window("Tolvar Agent", "tolvar-agent", 0, 0, 800, 600, true, true);
  const tolvar::approvals::SessionGrants none;
  // The pair is the tool name and the grant key, the same two values an observing assessment
  // carries.
  const tolvar::approvals::SessionGrants granted{{"computer", "screenshot"}};
  struct Case {
    const char* what;
    std::vector<cu::WindowInfo> windows;
    const char* args;
    const tolvar::approvals::SessionGrants* grants;
    std::optional<std::string> question;  // none: allowed
  };
  // The control cases hold the screenshot grant as well, to show that it does not carry over to a
  // key press or a click.
  const Case cases[] = {
      {"a granted screenshot", {editor}, R"({"action":"screenshot"})", &granted, std::nullopt},
      {"a screenshot of a password manager", {keepass}, R"({"action":"screenshot"})", &none, std::nullopt},
      {"a screenshot with the main window in front",
       {main_in_front},
       R"({"action":"screenshot"})",
       &none,
       std::nullopt},
      {"a granted screenshot with the main window in front",
       {main_in_front},
       R"({"action":"screenshot"})",
       &granted,
       std::nullopt},
      {"a key press into a password manager",
       {keepass},
       R"({"action":"key","combo":"ctrl+c"})",
       &granted,
       "hard guard: sensitive window \"Vault - KeePass\" (matches \"keepass\")"},
      {"a click on the main window",
       {editor, main_window},
       R"({"action":"left_click","coordinate":[300,300]})",
       &granted,
       "hard guard: the target is inside the Tolvar Agent window \"Tolvar Agent\""},
  };
  records::ApprovalPolicy policy;
  // The expected outcomes hold for auto_safe, so the test stops here if a default policy ever
  // starts in another mode.
  ASSERT_EQ(policy.global, records::GlobalMode::AutoSafe);
  policy.hard_guard_enabled = true;
  const tolvar::approvals::EStopLatch latch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    desktop->set_windows(c.windows);
    auto tool = tool_with_screenshot();
    const auto preview = assess(*tool, c.args);
    const auto decision = tolvar::approvals::decide(policy, latch, *c.grants, {}, preview.assessment);
    if (!c.question) {
      EXPECT_TRUE(std::holds_alternative<tolvar::approvals::decision::Allow>(decision)) << decision;
      continue;
    }
    const auto* ask = std::get_if<tolvar::approvals::decision::Ask>(&decision);
    // Must be an ASSERT, since the next line dereferences the pointer; a failure ends the whole
    // test, not just this case.
    ASSERT_NE(ask, nullptr) << decision;
    // The decision puts "hard guard: " in front of the reason found by the preview, so a change to
    // the wording in prepare_action shows up here too.
    EXPECT_EQ(ask->reason, *c.question);
  }
}

}  // namespace
