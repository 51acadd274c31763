/*
 * Pins down the choice of session, the refusals of input and the descriptions, using made-up
 * environments and flags, so the results do not depend on the desktop the tests run on. The three
 * tests follow the order in which the code is used: first a session is classified, then it is
 * asked whether input can be sent, then it is described. Several texts are compared word for word,
 * so a change of wording in session.cpp has to be made here too.
 */
#include "computer-use/x11/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace x11 = tolvar::computer_use::x11;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tolvar::records::SessionPlatform;
using tolvar::records::SupportLevel;

TEST(ClassifySession, FollowsTheOperatingSystemThenTheSessionTypeThenTheDisplays) {
  struct Case {
    const char* name;
    std::string_view os;
    x11::SessionEnvironment env;
    SessionPlatform expected;
  };
  // Fields that a case leaves out are none, which stands for an unset variable. The cases with a
  // type of x11 show the fall-through: with a DISPLAY of two spaces and no Wayland display nothing
  // is left but Headless, while with "wayland-0" and no DISPLAY the answer is Wayland.
  const Case cases[] = {
      {"windows ignores the environment", "windows", {.display = ":0"}, SessionPlatform::Windows},
      {"macos", "macos", {}, SessionPlatform::MacOs},
      {"android", "android", {.wayland_display = "wayland-0"}, SessionPlatform::Android},
      {"x11 with a display", "linux", {.xdg_session_type = "x11", .display = ":0"}, SessionPlatform::X11},
      {"X11 in any case", "linux", {.xdg_session_type = "X11", .display = ":1"}, SessionPlatform::X11},
      {"x11 with a blank display falls through to headless",
       "linux",
       {.xdg_session_type = "X11", .display = "  "},
       SessionPlatform::Headless},
      {"x11 without a display but with Wayland's",
       "linux",
       {.xdg_session_type = "x11", .wayland_display = "wayland-0"},
       SessionPlatform::Wayland},
      {"wayland needs nothing else", "linux", {.xdg_session_type = "wayland"}, SessionPlatform::Wayland},
      {"tty falls through to the displays",
       "linux",
       {.xdg_session_type = "tty", .display = ":0"},
       SessionPlatform::X11},
      {"Wayland's display wins over X's",
       "linux",
       {.wayland_display = "wayland-0", .display = ":0"},
       SessionPlatform::Wayland},
      {"a blank Wayland display does not count",
       "linux",
       {.wayland_display = "\t", .display = ":0"},
       SessionPlatform::X11},
      {"nothing set", "linux", {}, SessionPlatform::Headless},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since all cases share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(x11::classify_session(c.os, c.env), c.expected);
  }
}

TEST(UnavailableReason, OnlyWaylandWithoutDisplayAndTheUnsupportedSessionsRefuseInput) {
  // X11 is asked with the flag false, and the sessions below with it true, to show that only
  // Wayland heeds it.
  EXPECT_EQ(x11::unavailable_reason(SessionPlatform::X11, false), std::nullopt);
  EXPECT_EQ(x11::unavailable_reason(SessionPlatform::Wayland, true), std::nullopt);
  EXPECT_THAT(x11::unavailable_reason(SessionPlatform::Wayland, false),
              ::testing::Optional(StartsWith("Computer control is unavailable on this Wayland session")));
  EXPECT_EQ(x11::unavailable_reason(SessionPlatform::Headless, true),
            "No display server is reachable (DISPLAY and WAYLAND_DISPLAY are unset).");
  EXPECT_EQ(x11::unavailable_reason(SessionPlatform::MacOs, true),
            "Computer control is not supported on MacOs in this build.");
  EXPECT_EQ(x11::unavailable_reason(SessionPlatform::Android, true),
            "Computer control is not supported on Android in this build.");
}

TEST(DescribeSession, GivesSupportLevelsAndNotesPerSession) {
  const auto x = x11::describe_session(SessionPlatform::X11, true);
  EXPECT_THAT(x.backend, StartsWith("X11: "));
  EXPECT_THAT(x.backend, HasSubstr("XTest"));
  EXPECT_EQ(x.screenshot, SupportLevel::Full);
  EXPECT_EQ(x.input, SupportLevel::Full);
  EXPECT_TRUE(x.takeover_guard);
  EXPECT_TRUE(x.notes.empty());

  const auto with_display = x11::describe_session(SessionPlatform::Wayland, true);
  EXPECT_EQ(with_display.backend, "Wayland: xdg-desktop-portal screenshots; XWayland input fallback");
  EXPECT_EQ(with_display.screenshot, SupportLevel::Partial);
  EXPECT_EQ(with_display.input, SupportLevel::Partial);
  EXPECT_FALSE(with_display.takeover_guard);
  // One of the five Wayland notes is left out when there is a display, so the note on XWayland
  // input moves up from position 2 to position 1.
  ASSERT_EQ(with_display.notes.size(), 4U);
  EXPECT_THAT(with_display.notes[1], StartsWith("Input on Wayland is sent through XWayland"));

  const auto without_display = x11::describe_session(SessionPlatform::Wayland, false);
  EXPECT_EQ(without_display.input, SupportLevel::NoSupport);
  ASSERT_EQ(without_display.notes.size(), 5U);
  // Without a display nothing is left out, and position 1 holds the note that input is disabled.
  EXPECT_EQ(without_display.notes[1], "No XWayland DISPLAY is available, so clicks and typing are disabled.");

  const auto headless = x11::describe_session(SessionPlatform::Headless, false);
  EXPECT_EQ(headless.backend, "none");
  EXPECT_EQ(headless.screenshot, SupportLevel::NoSupport);
  EXPECT_EQ(headless.input, SupportLevel::NoSupport);
  // Matches the whole list: the reason from unavailable_reason is the only note of a session
  // without a backend.
  EXPECT_THAT(headless.notes,
              ElementsAre("No display server is reachable (DISPLAY and WAYLAND_DISPLAY are unset)."));
}

}  // namespace
