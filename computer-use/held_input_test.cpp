/*
 * Checks the order in which HeldInput lets go of keys and buttons, and what stays down when a
 * press or a release fails. The tests drive it against a recording fake desktop and compare two
 * things: the trace of calls that were sent, and the fake's own list of inputs still held. The two
 * can differ, since a release that fails is in the trace while its key remains held.
 */
#include "computer-use/held_input.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/desktop_fake.h"

namespace {

namespace cu = tolvar::computer_use;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tolvar::testing::RecordingDesktop;

const cu::Key kCtrl{.kind = cu::KeyKind::Ctrl};
const cu::Key kShift{.kind = cu::KeyKind::Shift};

class HeldInputTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  // With no pool the jobs run on the calling thread, so the hooks and their counters need no
  // synchronisation.
  cu::DesktopJobs jobs{desktop, nullptr};
};

TEST_F(HeldInputTest, ReleaseLetsGoLatestPressFirstAndEachComboBackwards) {
  cu::HeldInput held(jobs);
  ASSERT_TRUE(held.press(cu::MouseButton::Left).has_value());
  ASSERT_TRUE(held.press({kCtrl, kShift}).has_value());
  ASSERT_TRUE(held.release().has_value());
  EXPECT_THAT(desktop->calls(),
              ElementsAre("mouse_button left down", "key_event Ctrl down", "key_event Shift down",
                          "key_event Shift up", "key_event Ctrl up", "mouse_button left up"));
  EXPECT_THAT(desktop->held(), IsEmpty());
  // Nothing is held twice: a second release and the end of the guard send nothing.
  desktop->clear_calls();
  // The first release emptied the guard, so this one succeeds without running a job.
  ASSERT_TRUE(held.release().has_value());
  EXPECT_THAT(desktop->calls(), IsEmpty());
}

TEST_F(HeldInputTest, AGuardLeftEarlyLetsGoOfWhatItHolds) {
  {
    cu::HeldInput held(jobs);
    ASSERT_TRUE(held.press({kCtrl}).has_value());
    ASSERT_TRUE(held.press(cu::MouseButton::Right).has_value());
  }
  EXPECT_THAT(desktop->calls(), ElementsAre("key_event Ctrl down", "mouse_button right down",
                                            "mouse_button right up", "key_event Ctrl up"));
  EXPECT_THAT(desktop->held(), IsEmpty());
}

TEST_F(HeldInputTest, AFailedPressHoldsNothing) {
  std::size_t presses = 0;
  desktop->on_call([&](const std::string& line) {
    // The count is 0 for Ctrl and 1 for Shift, so the combo fails at its second key, after Ctrl
    // has gone down.
    if (line.starts_with("key_event") && presses++ == 1) desktop->fail("key_event", "input failed: no");
  });
  {
    cu::HeldInput held(jobs);
    EXPECT_EQ(held.press({kCtrl, kShift}), std::unexpected(std::string("input failed: no")));
    // The failure is lifted before the release, so a key event sent by mistake would succeed and
    // show up in the trace.
    desktop->on_call(nullptr);
    desktop->fail("key_event", "");
    EXPECT_TRUE(held.release().has_value());
  }
  // Ctrl stays down: the call's release of all input is what lets go of it.
  EXPECT_THAT(desktop->calls(), ElementsAre("key_event Ctrl down", "key_event Shift down"));
  EXPECT_THAT(desktop->held(), ElementsAre("Ctrl"));
}

TEST_F(HeldInputTest, AFailedReleaseIsToldAndTheOtherPressesAreStillLetGo) {
  cu::HeldInput held(jobs);
  ASSERT_TRUE(held.press(cu::MouseButton::Left).has_value());
  ASSERT_TRUE(held.press({kShift}).has_value());
  // Shift was pressed last and is released first, so the failure comes before the button's turn
  // and shows that the loop goes on.
  desktop->fail("key_event", "input failed: stuck");
  EXPECT_EQ(held.release(), std::unexpected(std::string("input failed: stuck")));
  desktop->fail("key_event", "");
  EXPECT_THAT(desktop->calls(), ElementsAre("mouse_button left down", "key_event Shift down",
                                            "key_event Shift up", "mouse_button left up"));
  EXPECT_THAT(desktop->held(), ElementsAre("Shift"));
}

}  // namespace
