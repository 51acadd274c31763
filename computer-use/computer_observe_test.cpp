/*
 * Runs the observing actions, and the screenshot after a control action, against a fake desktop
 * that records the calls it gets. The tests set up the fake and the configuration, create a tool,
 * send it JSON arguments and compare the answer's text, its error flag, its image or the recorded
 * calls. The latest screenshot lives in the tool while the fake is shared by the cases of a test,
 * so a table case that needs a clean start makes a new tool and sets the fake's state again.
 */
#include "computer-use/computer_observe.h"

#include <optional>
#include <stop_token>
#include <string>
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
using tolvar::testing::monitor;

class ComputerObserveTest : public cu::test::ComputerFixture {};

// Covers the refusals of a region and the mapping from image pixels to physical ones. With the
// long edge limited to 640, monitor 0 (1280×720) is shown at half size and monitor 1 (960×540) at
// two thirds, so a wrong factor or a missing monitor origin changes the expected text.
TEST_F(ComputerObserveTest, ScreenshotRegions) {
  desktop->set_monitors(
      std::vector{monitor(0, "DP-1", {0, 0, 1280, 720}, true), monitor(1, "DP-2", {1280, 0, 960, 540})});
  config.max_long_edge = 640;
  struct Case {
    const char* what;
    const char* first;  // a screenshot taken before, or null
    const char* args;
    bool error;
    const char* text;
  };
  // The expected sizes follow from the image the region refers to. On monitor 0 one image pixel is
  // 2 physical ones, so x = 1300 lies beyond the 640 columns, and (100, 100, 200, 100) becomes
  // 400×200 at (200, 200). On monitor 1 the factor is 1.5, so 320×180 becomes 480×270 at that
  // monitor's origin (1280, 0). The 400×200 capture is below the limit and keeps scale 1, so a
  // region at (10, 20) inside it starts at (210, 220).
  const Case cases[] = {
      {"no latest screenshot", nullptr, R"({"action":"screenshot","region":[0,0,10,10]})", true,
       "`region` refers to the latest screenshot; take a full screenshot first"},
      {"another monitor", R"({"action":"screenshot"})",
       R"({"action":"screenshot","monitor":1,"region":[0,0,10,10]})", true,
       "`region` refers to the latest screenshot's monitor; omit `monitor` or take a full screenshot of the "
       "other "
       "monitor first"},
      {"outside", R"({"action":"screenshot"})", R"({"action":"screenshot","region":[1300,0,10,10]})", true,
       "`region` lies outside the latest screenshot"},
      {"zoom into monitor 0", R"({"action":"screenshot"})",
       R"({"action":"screenshot","region":[100,100,200,100]})", false,
       "Screenshot is 400×200 of region 400×200 at (200, 200) of monitor 0 \"DP-1\", scale 1.000. Give "
       "coordinates "
       "in this image's pixels."},
      {"the same monitor named", R"({"action":"screenshot","monitor":1})",
       R"({"action":"screenshot","monitor":1,"region":[0,0,320,180]})", false,
       "Screenshot is 480×270 of region 480×270 at (1280, 0) of monitor 1 \"DP-2\", scale 1.000. Give "
       "coordinates in "
       "this image's pixels."},
      {"a region of a region", R"({"action":"screenshot","region":[100,100,200,100]})",
       R"({"action":"screenshot","region":[10,20,100,50]})", false,
       "Screenshot is 100×50 of region 100×50 at (210, 220) of monitor 0 \"DP-1\", scale 1.000. Give "
       "coordinates in "
       "this image's pixels."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new tool has no latest screenshot, which the first case depends on.
    auto tool = make_tool();
    if (c.first) {
      ASSERT_FALSE(call(*tool, R"({"action":"screenshot"})").is_error);
      // A full screenshot has been taken already. It is needed when `first` itself asks for a
      // region, which would otherwise be refused; a plain `first` is not run twice. The comparison
      // is by content, not by pointer.
      if (std::string_view(c.first) != R"({"action":"screenshot"})") {
        ASSERT_FALSE(call(*tool, c.first).is_error);
      }
    }
    const auto output = call(*tool, c.args);
    EXPECT_EQ(output.is_error, c.error);
    EXPECT_EQ(text_of(output), c.text);
    // An image comes with success only; a refusal is text alone.
    EXPECT_EQ(has_image(output), !c.error);
  }
}

// Two failures at different depths. Monitor 3 is refused with the range of valid indexes although
// capture_monitor is set to fail, so the index is checked before the backend is asked to capture.
// The configured monitor exists, so there the backend's own text comes through unchanged.
TEST_F(ComputerObserveTest, AFailedCaptureIsTheCapturesText) {
  desktop->fail("capture_monitor", "screen capture failed: gone");
  auto tool = make_tool();
  const auto output = call(*tool, R"({"action":"screenshot","monitor":3})");
  EXPECT_EQ(text_of(output), "monitor 3 does not exist; monitors are 0..=0");
  EXPECT_EQ(text_of(call(*tool, R"({"action":"screenshot"})")), "screen capture failed: gone");
  // Neither failure may leave something behind that a later region could refer to.
  EXPECT_FALSE(tool->latest_screenshot().has_value());
}

// Compares the whole report, so the order of its parts and the absence of a part count too. An
// unreadable cursor removes its line, an unreadable monitor list leaves a line with the reason,
// and neither makes the output an error.
TEST_F(ComputerObserveTest, ScreenInfoReportsTheBackendMonitorsCursorLatestAndNotes) {
  struct Case {
    const char* what;
    records::SupportLevel screenshot;
    records::SupportLevel input;
    bool monitors_fail;
    bool cursor_fails;
    bool with_latest;
    std::vector<std::string> notes;
    std::string report;
  };
  using records::SupportLevel;
  const std::string monitors =
      "Monitors (physical pixels):\n"
      "  0 \"DP-1\" 2560×1440 at (0, 0), scale factor 1.5, primary\n"
      "  1 \"HDMI-1\" 1920×1080 at (-1920, 0), scale factor 1\n";
  const std::string latest =
      "Latest: Screenshot is 2560×1440 of monitor 0 \"DP-1\" (2560×1440 at (0, 0)), scale 1.000. Give "
      "coordinates in "
      "this image's pixels.\n";
  // Support levels differ in case on purpose of the expected text: "full" is lowered, "Partial"
  // and "None" are not. The screenshot in these cases has the monitor's full 2560×1440 pixels, so
  // the cursor's physical (100, 50) is also (100, 50) in the image.
  const Case cases[] = {
      {"full",
       SupportLevel::Full,
       SupportLevel::Full,
       false,
       false,
       false,
       {},
       "Backend: X11: recording fake (screenshots: full, input: full)\n" + monitors +
           "Cursor: physical (100, 50)\n"},
      {"partial, no input, notes",
       SupportLevel::Partial,
       SupportLevel::NoSupport,
       false,
       false,
       true,
       {"First.", "Second."},
       "Backend: X11: recording fake (screenshots: Partial, input: None)\n" + monitors +
           "Cursor: physical (100, 50) = (100, 50) in the latest screenshot\n" + latest +
           "Note: First.\nNote: Second.\n"},
      {"no cursor",
       SupportLevel::Full,
       SupportLevel::Full,
       false,
       true,
       true,
       {"A note."},
       "Backend: X11: recording fake (screenshots: full, input: full)\n" + monitors + latest +
           "Note: A note.\n"},
      {"no monitors",
       SupportLevel::Full,
       SupportLevel::Partial,
       true,
       false,
       false,
       {},
       "Backend: X11: recording fake (screenshots: full, input: Partial)\n"
       "Monitors: unavailable (cannot list monitors: no screen)\nCursor: physical (100, 50)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    desktop->set_info({.session = records::SessionPlatform::X11,
                       .backend = "X11: recording fake",
                       .screenshot = c.screenshot,
                       .input = c.input,
                       .takeover_guard = true,
                       .notes = c.notes});
    std::vector<records::MonitorInfo> listed{monitor(0, "DP-1", {0, 0, 2560, 1440}, true),
                                             monitor(1, "HDMI-1", {-1920, 0, 1920, 1080})};
    // A fractional and a whole factor show both printed forms, 1.5 and 1. The factor is only
    // reported: the capture above still has scale 1.000.
    listed[0].scale_factor = 1.5F;
    desktop->set_monitors(listed);
    desktop->set_cursor(tolvar::computer_use::CursorPos{100, 50});
    auto tool = make_tool();
    if (c.with_latest) {
      ASSERT_FALSE(call(*tool, R"({"action":"screenshot"})").is_error);
    }
    // Has to come after the optional screenshot, since a capture lists the monitors first and
    // would fail without them.
    if (c.monitors_fail)
      desktop->set_monitors(std::unexpected(std::string("cannot list monitors: no screen")));
    // Set again in each case because the fake outlives the case; otherwise the failure from "no
    // cursor" would reach "no monitors", which expects a cursor line.
    desktop->fail("get_cursor", c.cursor_fails ? "input failed: no pointer" : "");
    const auto output = call(*tool, R"({"action":"screen_info"})");
    EXPECT_FALSE(output.is_error);
    EXPECT_EQ(text_of(output), c.report);
  }
}

// The 2560 pixel wide monitor is shown 1280 wide, so image coordinates are half the physical ones
// and the two cannot be confused in the answer.
TEST_F(ComputerObserveTest, CursorPositionInAndOutsideTheLatestScreenshot) {
  desktop->set_monitors(
      std::vector{monitor(0, "DP-1", {0, 0, 2560, 1440}, true), monitor(1, "DP-2", {2560, 0, 1920, 1080})});
  config.max_long_edge = 1280;
  struct Case {
    const char* what;
    std::expected<cu::CursorPos, std::string> cursor;
    bool error;
    const char* text;
  };
  // Physical (640, 360) halves to (320, 180). At the right edge 2559 gives 1279.5, which rounds to
  // 1280 and is limited to the last column, 1279. x = 3000 is past the captured rectangle, which
  // ends before 2560, so only physical coordinates are given. An unreadable cursor is an error
  // here, with the backend's text.
  const Case cases[] = {
      {"inside", cu::CursorPos{640, 360}, false,
       "Cursor at (320, 180) in the latest screenshot (physical (640, 360))."},
      {"right edge", cu::CursorPos{2559, 0}, false,
       "Cursor at (1279, 0) in the latest screenshot (physical (2559, 0))."},
      {"another monitor", cu::CursorPos{3000, 10}, false,
       "Cursor at physical (3000, 10), outside the latest screenshot."},
      {"unreadable",
       std::unexpected(std::string("input failed: simulating input failed: (could not get the current "
                                   "mouse location)")),
       true, "input failed: simulating input failed: (could not get the current mouse location)"},
  };
  auto tool = make_tool();
  // Without any screenshot the answer has the same wording as for a cursor outside one. This call
  // has to come before the screenshot below, because the same tool serves the whole test.
  EXPECT_EQ(text_of(call(*tool, R"({"action":"cursor_position"})")),
            "Cursor at physical (0, 0), outside the latest screenshot.");
  ASSERT_FALSE(call(*tool, R"({"action":"screenshot"})").is_error);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    desktop->set_cursor(c.cursor);
    const auto output = call(*tool, R"({"action":"cursor_position"})");
    EXPECT_EQ(output.is_error, c.error);
    EXPECT_EQ(text_of(output), c.text);
  }
}

// The wait and the settle delay are two separate sleeps, and the capture starts only after both.
// The answer joins the wait's text and the screenshot's description with a line break.
TEST_F(ComputerObserveTest, WaitSleepsThenObservesInStepMode) {
  config.step_mode = true;
  auto tool = make_tool();
  const auto output = call(*tool, R"({"action":"wait","ms":250})");
  EXPECT_FALSE(output.is_error);
  EXPECT_THAT(text_of(output), ::testing::StartsWith("waited 250 ms\nScreenshot is 1920×1080 of monitor 0"));
  EXPECT_TRUE(has_image(output));
  EXPECT_THAT(desktop->calls(),
              ElementsAre("sleep 250 ms", "sleep 600 ms", "list_monitors", "capture_monitor 0 \"fake-0\""));

  std::stop_source stop;
  // Stops the call from inside its own first sleep, so no second thread or real time is needed.
  // Reacting to the 250 ms line alone puts the stop in the requested wait, where it is an error;
  // in the settle delay it would only add a note.
  desktop->on_call([&](const std::string& line) {
    if (line == "sleep 250 ms") stop.request_stop();
  });
  const auto stopped = call(*tool, R"({"action":"wait","ms":250})", stop.get_token());
  EXPECT_TRUE(stopped.is_error);
  EXPECT_EQ(text_of(stopped), "cancelled");
}

// Goes through a `type` action, since the settle delay and the screenshot also follow control
// actions. The text of the action has to survive in each case, whatever becomes of the screenshot.
TEST_F(ComputerObserveTest, SettleAndObserve) {
  desktop->set_monitors(
      std::vector{monitor(0, "DP-1", {0, 0, 1000, 500}, true), monitor(1, "DP-2", {1000, 0, 800, 600})});
  struct Case {
    const char* what;
    bool step_mode;
    std::uint64_t settle_ms;
    std::uint64_t monitor;
    bool capture_fails;
    std::vector<std::string> trace;
    std::string text;
  };
  // Without step mode the trace ends with the typing. The second case has no latest screenshot, so
  // the configured monitor 1 is captured. A setting of 10000 sleeps 2000 ms, and a setting of 0
  // still makes a sleep call, of 0 ms. In the last case the capture is tried and its failure is
  // put in parentheses after the action's text.
  const Case cases[] = {
      {"no step mode",
       false,
       600,
       0,
       false,
       {"prepare_typing \"a\"", "type_text \"a\"", "typing_read"},
       "typed 1 characters"},
      {"the configured monitor without a screenshot",
       true,
       600,
       1,
       false,
       {"prepare_typing \"a\"", "type_text \"a\"", "typing_read", "sleep 600 ms", "list_monitors",
        "capture_monitor 1 \"DP-2\""},
       "typed 1 characters\nScreenshot is 800×600 of monitor 1 \"DP-2\" (800×600 at (1000, 0)), scale 1.000. "
       "Give "
       "coordinates in this image's pixels."},
      {"the settle delay is capped",
       true,
       10000,
       0,
       false,
       {"prepare_typing \"a\"", "type_text \"a\"", "typing_read", "sleep 2000 ms", "list_monitors",
        "capture_monitor 0 \"DP-1\""},
       "typed 1 characters\nScreenshot is 1000×500 of monitor 0 \"DP-1\" (1000×500 at (0, 0)), scale 1.000. "
       "Give "
       "coordinates in this image's pixels."},
      {"a failed screenshot is no failure",
       true,
       0,
       0,
       true,
       {"prepare_typing \"a\"", "type_text \"a\"", "typing_read", "sleep 0 ms", "list_monitors",
        "capture_monitor 0 \"DP-1\""},
       "typed 1 characters\n(screenshot failed: screen capture failed: black)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    config.step_mode = c.step_mode;
    config.settle_ms = c.settle_ms;
    config.monitor = c.monitor;
    desktop->fail("capture_monitor", c.capture_fails ? "screen capture failed: black" : "");
    auto tool = make_tool();
    // Drops whatever earlier cases and the creation of the tool recorded, so the trace holds this
    // call only.
    desktop->clear_calls();
    const auto output = call(*tool, R"({"action":"type","text":"a"})");
    EXPECT_FALSE(output.is_error);
    EXPECT_EQ(text_of(output), c.text);
    EXPECT_EQ(has_image(output), c.step_mode && !c.capture_fails);
    EXPECT_EQ(acted(), c.trace);
  }
}

TEST_F(ComputerObserveTest, AScreenshotNotesDisplayScaling) {
  struct Case {
    std::uint32_t captured_w, captured_h;
    const char* note;
  };
  // The monitor is 200 pixels wide, so the captures give factors of 1.25, 1.005 and 1. The middle
  // one differs from 1 by less than the tolerance of 0.01 and gets no note.
  const Case cases[] = {
      {250, 125, " (display scaling ×1.25 corrected)"},
      {201, 100, ""},
      {200, 100, ""},
  };
  desktop->set_monitors(std::vector{monitor(0, "DP-1", {0, 0, 200, 100}, true)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.captured_w);
    desktop->set_capture(0, tolvar::testing::test_pattern(c.captured_w, c.captured_h));
    auto tool = make_tool();
    const auto output = call(*tool, R"({"action":"screenshot"})");
    ASSERT_FALSE(output.is_error) << text_of(output);
    // Matching from the end of the description also proves that nothing follows it when no note is
    // due.
    EXPECT_THAT(text_of(output), ::testing::EndsWith(std::string("image's pixels.") + c.note));
  }
}

TEST_F(ComputerObserveTest, ScreenshotPointIsLimitedToTheImage) {
  cu::ScreenshotInfo info;
  info.captured_rect = {0, 0, 2560, 1440};
  info.monitor_rect = info.captured_rect;
  info.width = 1280;
  info.height = 720;
  // At half scale the last physical point gives (1279.5, 719.5), which rounds to (1280, 720), one
  // past the image on both axes, and is limited to (1279, 719).
  EXPECT_EQ(cu::screenshot_point(info, 2559, 1439), (std::pair<std::int32_t, std::int32_t>{1279, 719}));
  // Halves round up and not to the even neighbour: 641 gives 320.5 and then 321, and 3 gives 1.5
  // and then 2.
  EXPECT_EQ(cu::screenshot_point(info, 641, 3), (std::pair<std::int32_t, std::int32_t>{321, 2}));
}

}  // namespace
