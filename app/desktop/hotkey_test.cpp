#include "app/desktop/hotkey.h"

// GoogleTest before the X11 headers, whose macro None would replace one of its names.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <atomic>
#include <thread>

#include "testing/desktop_test_support.h"

namespace tolvar::app::desktop {
namespace {

using tolvar::testing::run_shell;
using tolvar::testing::turn_until;

class HotkeyGrabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tolvar::testing::gtk_ready()) GTEST_SKIP() << "no display";
    auto grab = HotkeyGrab::open([this] { ++m_presses; });
    ASSERT_TRUE(grab.has_value()) << grab.error();
    m_grab = std::move(*grab);
  }

  void TearDown() override {
    // The display is shared with other tests: leave no lock on, however the test ended.
    if (!tolvar::testing::gtk_ready()) return;
    const unsigned int locked = locked_modifiers();
    if ((locked & LockMask) != 0) run_shell("xdotool key Caps_Lock");
    if ((locked & ~LockMask) != 0) run_shell("xdotool key Num_Lock");
  }

  /// Presses and releases `keys` with xdotool, then waits until the press has come in.
  void press(const std::string& keys, int expected_presses) {
    ASSERT_EQ(run_shell("xdotool key " + keys).exit_code, 0);
    EXPECT_TRUE(turn_until([&] { return m_presses >= expected_presses; })) << keys;
  }

  static Display* xdisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

  static unsigned int locked_modifiers() {
    XkbStateRec state{};
    XkbGetState(xdisplay(), XkbUseCoreKbd, &state);
    return state.locked_mods;
  }

  int m_presses = 0;
  std::unique_ptr<HotkeyGrab> m_grab;
};

TEST_F(HotkeyGrabTest, EachPressCallsTheHandlerOnceWhateverTheLocks) {
  const auto hotkey = parse_shortcut("Ctrl+Alt+Shift+X");
  ASSERT_TRUE(hotkey.has_value());
  ASSERT_TRUE(m_grab->grab(*hotkey).has_value());

  struct Case {
    const char* name;
    const char* lock_key;  // toggled before and after the press; null for none
  };
  const Case cases[] = {{"no lock", nullptr}, {"Num Lock", "Num_Lock"}, {"Caps Lock", "Caps_Lock"}};
  int expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.lock_key != nullptr) {
      ASSERT_EQ(run_shell(std::string("xdotool key ") + c.lock_key).exit_code, 0);
      ASSERT_NE(locked_modifiers(), 0U) << "the lock did not engage";
    }
    press("ctrl+alt+shift+x", ++expected);
    if (c.lock_key != nullptr) {
      ASSERT_EQ(run_shell(std::string("xdotool key ") + c.lock_key).exit_code, 0);
      ASSERT_EQ(locked_modifiers(), 0U);
    }
  }
  // The release of every press was left out: one call per press.
  turn_until([] { return g_main_context_iteration(nullptr, FALSE) == FALSE; });
  EXPECT_EQ(m_presses, expected);
}

TEST_F(HotkeyGrabTest, OtherModifiersDoNotFire) {
  const auto hotkey = parse_shortcut("Ctrl+Alt+Shift+X");
  ASSERT_TRUE(hotkey.has_value());
  ASSERT_TRUE(m_grab->grab(*hotkey).has_value());
  // A press of fewer modifiers goes to the focused window, not to the handler; the real hotkey after it
  // is the first one the handler sees.
  ASSERT_EQ(run_shell("xdotool key ctrl+alt+x").exit_code, 0);
  press("ctrl+alt+shift+x", 1);
  EXPECT_EQ(m_presses, 1);
}

TEST_F(HotkeyGrabTest, KeysHeldByAnotherProgramFailAndReleasedKeysAreFree) {
  const auto hotkey = parse_shortcut("Ctrl+Alt+Shift+F7");
  ASSERT_TRUE(hotkey.has_value());

  // Another client holds the keys: the grab fails and leaves nothing behind.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const KeyCode code = XKeysymToKeycode(other, XK_F7);
  XGrabKey(other, code, ControlMask | Mod1Mask | ShiftMask, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other, False);
  const auto taken = m_grab->grab(*hotkey);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), "another program holds these keys");
  XUngrabKey(other, code, ControlMask | Mod1Mask | ShiftMask, DefaultRootWindow(other));
  XSync(other, False);

  // Now ours; then released, the other client may take every lock variant again.
  ASSERT_TRUE(m_grab->grab(*hotkey).has_value());
  m_grab->release_all();
  static int x_errors = 0;
  x_errors = 0;
  const auto previous = XSetErrorHandler(+[](Display*, XErrorEvent*) -> int {
    ++x_errors;
    return 0;
  });
  for (unsigned int locks : {0U, static_cast<unsigned int>(LockMask), static_cast<unsigned int>(Mod2Mask)}) {
    XGrabKey(other, code, ControlMask | Mod1Mask | ShiftMask | locks, DefaultRootWindow(other), False,
             GrabModeAsync, GrabModeAsync);
  }
  XSync(other, False);
  XSetErrorHandler(previous);
  XCloseDisplay(other);
  EXPECT_EQ(x_errors, 0);
}

TEST(HotkeyService, RegistersFromAnotherThreadAndFiresOnTheMainLoop) {
  if (!tolvar::testing::gtk_ready()) GTEST_SKIP() << "no display";
  int presses = 0;
  std::thread::id pressed_on;
  auto service = HotkeyService::open([&] {
    ++presses;
    pressed_on = std::this_thread::get_id();
  });
  ASSERT_TRUE(service.has_value()) << service.error();

  // A worker (a command of the core) asks; the main loop does the work while the worker waits.
  auto from_worker = [&](auto call) {
    std::atomic<bool> done = false;
    std::thread worker([&] {
      call();
      done = true;
    });
    EXPECT_TRUE(turn_until([&] { return done.load(); }));
    worker.join();
  };
  const auto shortcut = parse_shortcut("Ctrl+Alt+Shift+X");
  ASSERT_TRUE(shortcut.has_value());
  std::expected<void, std::string> registered;
  from_worker([&] { registered = (*service)->register_shortcut(*shortcut); });
  ASSERT_TRUE(registered.has_value()) << registered.error();

  ASSERT_EQ(run_shell("xdotool key ctrl+alt+shift+x").exit_code, 0);
  ASSERT_TRUE(turn_until([&] { return presses == 1; }));
  EXPECT_EQ(pressed_on, std::this_thread::get_id());

  // Released from the worker: another client can take the keys at once.
  from_worker([&] { (*service)->unregister_all(); });
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  static int x_errors = 0;
  x_errors = 0;
  const auto previous = XSetErrorHandler(+[](Display*, XErrorEvent*) -> int {
    ++x_errors;
    return 0;
  });
  XGrabKey(other, XKeysymToKeycode(other, XK_x), ControlMask | Mod1Mask | ShiftMask, DefaultRootWindow(other),
           False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  XSetErrorHandler(previous);
  XCloseDisplay(other);
  EXPECT_EQ(x_errors, 0);
}

}  // namespace
}  // namespace tolvar::app::desktop
