/*
 * Drives X11Desktop against a fake input service that writes each call as a line of text to a log
 * shared with the test, so exact sequences of presses and releases can be compared without an X
 * server. The Fixture hands the desktop callbacks that read its atomics, so a test can take
 * DISPLAY away or make the opening fail between two calls. A typical test presses something,
 * empties the log with take(), calls release_all and checks what was sent. A release_all that is
 * not refused also lets go of Ctrl, Shift, Alt and Super unasked, which is why those four lines
 * recur in the expected lists.
 */
#include "computer-use/x11/x11_desktop.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "computer-use/keys.h"
#include "testing/matchers.h"

namespace {

namespace cu = tolvar::computer_use;
namespace x11 = tolvar::computer_use::x11;
using cu::Key;
using cu::KeyKind;
using cu::MouseButton;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tolvar::records::SessionPlatform;
using tolvar::testing::HasError;
using tolvar::testing::IsOk;
using tolvar::testing::IsOkAndHolds;

// What the fake service was asked to do, one line per call, shared with the test.
struct Log {
  // Guards `lines`, and `opened` while the service is being opened. Tests set `failing` and
  // `failure` without it, so they must do that while no other thread is using the desktop.
  std::mutex mutex;
  std::vector<std::string> lines;
  // An operation name ("key", "button", …) whose calls fail with this text.
  std::string failing;
  std::string failure;
  // Counts attempts, failed ones included.
  int opened = 0;

  // The line is recorded before the failure is decided, so a call that fails still shows up in the
  // log. An empty `failing` matches no operation.
  std::expected<void, std::string> add(std::string_view operation, std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
    if (operation == failing) return std::unexpected(failure);
    return {};
  }
  // Empties the log as it returns it, so the next check sees only later calls.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
};

// Characters are quoted to set them apart from named keys. The cast to char holds only for ASCII,
// which is all these tests press.
std::string key_name(const Key& key) {
  if (key.kind == KeyKind::Char) return fmt::format("'{}'", static_cast<char>(key.character));
  return cu::key_label(key);
}

class FakeInput final : public x11::InputService {
 public:
  explicit FakeInput(std::shared_ptr<Log> log) : m_log(std::move(log)) {}
  std::expected<cu::CursorPos, std::string> cursor() override {
    // A failure set for "cursor" wins over the fixed position. The negative y shows that signs
    // come through unchanged.
    if (auto r = m_log->add("cursor", "cursor"); !r) return std::unexpected(r.error());
    return cu::CursorPos{12, -34};
  }
  std::expected<void, std::string> key(const Key& key, cu::Press press) override {
    return m_log->add("key",
                      fmt::format("key {} {}", key_name(key), press == cu::Press::Down ? "down" : "up"));
  }
  std::expected<void, std::string> button(MouseButton button, cu::Press press) override {
    const char* name = button == MouseButton::Left    ? "left"
                       : button == MouseButton::Right ? "right"
                                                      : "middle";
    return m_log->add("button", fmt::format("button {} {}", name, press == cu::Press::Down ? "down" : "up"));
  }
  // The direction is not logged, so tests can check only the number of clicks.
  std::expected<void, std::string> wheel(cu::ScrollDirection, std::int32_t clicks) override {
    return m_log->add("wheel", fmt::format("wheel {}", clicks));
  }
  std::expected<void, std::string> text(std::string_view text) override {
    return m_log->add("text", fmt::format("text {}", text));
  }

 private:
  std::shared_ptr<Log> m_log;
};

// The callbacks capture `this`, so a Fixture has to stay where it was built. `desktop` is declared
// last and so destroyed first, while the log and the flags its callbacks read still exist.
struct Fixture {
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::atomic<bool> display_set{true};
  std::atomic<bool> open_fails{false};
  std::unique_ptr<x11::X11Desktop> desktop;

  explicit Fixture(SessionPlatform session = SessionPlatform::X11) {
    desktop = std::make_unique<x11::X11Desktop>(x11::X11DesktopConfig{
        .session = session,
        .display_set = [this] { return display_set.load(); },
        .open_input = [this]() -> std::expected<std::unique_ptr<x11::InputService>, std::string> {
          {
            // Counted before `open_fails` is looked at, so a refused opening counts as well.
            std::lock_guard lock(log->mutex);
            ++log->opened;
          }
          if (open_fails) return std::unexpected(std::string("the X server has no XTEST extension"));
          return std::make_unique<FakeInput>(log);
        }});
  }
};

// Held keys a, Shift, b come back as b, Shift, a. The four modifiers follow regardless, which
// gives the second "key Shift up", and the buttons come last in press order, right before left.
TEST(X11DesktopReleaseAll, ReleasesKeysLatestFirstThenModifiersThenButtonsInPressOrder) {
  Fixture f;
  ASSERT_THAT(f.desktop->mouse_button(MouseButton::Right, cu::Press::Down), IsOk());
  ASSERT_THAT(f.desktop->key_event(Key::of_char(U'a'), cu::Press::Down), IsOk());
  ASSERT_THAT(f.desktop->key_event(Key{.kind = KeyKind::Shift}, cu::Press::Down), IsOk());
  ASSERT_THAT(f.desktop->key_event(Key::of_char(U'b'), cu::Press::Down), IsOk());
  ASSERT_THAT(f.desktop->mouse_button(MouseButton::Left, cu::Press::Down), IsOk());
  f.log->take();

  ASSERT_THAT(f.desktop->release_all(), IsOk());
  EXPECT_THAT(f.log->take(),
              ElementsAre("key 'b' up", "key Shift up", "key 'a' up", "key Ctrl up", "key Shift up",
                          "key Alt up", "key Super up", "button right up", "button left up"));
  // Nothing is held any more.
  ASSERT_THAT(f.desktop->release_all(), IsOk());
  EXPECT_THAT(f.log->take(), ElementsAre("key Ctrl up", "key Shift up", "key Alt up", "key Super up"));
}

// The second Ctrl press moves Ctrl behind x, F6 was never pressed and x is let go, which leaves
// Ctrl, F5. Released latest first that is F5, Ctrl; the second "key Ctrl up" belongs to the four
// fixed modifiers.
TEST(X11DesktopReleaseAll, RemembersEachKeyOnceInTheOrderOfItsLatestPress) {
  Fixture f;
  for (const auto& [key, press] :
       std::vector<std::pair<Key, cu::Press>>{{Key{.kind = KeyKind::Ctrl}, cu::Press::Down},
                                              {Key::of_char(U'x'), cu::Press::Down},
                                              {Key{.kind = KeyKind::Ctrl}, cu::Press::Down},
                                              {Key::function(5), cu::Press::Down},
                                              {Key::function(6), cu::Press::Up},
                                              {Key::of_char(U'x'), cu::Press::Up}}) {
    ASSERT_THAT(f.desktop->key_event(key, press), IsOk());
  }
  f.log->take();
  ASSERT_THAT(f.desktop->release_all(), IsOk());
  EXPECT_THAT(f.log->take(), ElementsAre("key F5 up", "key Ctrl up", "key Ctrl up", "key Shift up",
                                         "key Alt up", "key Super up"));
}

// All key releases fail here, yet the button is still released and release_all reports success.
TEST(X11DesktopReleaseAll, TriesEveryReleaseWhenSomeFail) {
  Fixture f;
  ASSERT_THAT(f.desktop->key_event(Key::of_char(U'q'), cu::Press::Down), IsOk());
  ASSERT_THAT(f.desktop->mouse_button(MouseButton::Middle, cu::Press::Down), IsOk());
  // Set only after the presses, because a press that fails is not remembered and there would be
  // nothing to release.
  f.log->failing = "key";
  f.log->failure = "simulating input failed: (BadValue)";
  f.log->take();
  EXPECT_THAT(f.desktop->release_all(), IsOk());
  EXPECT_THAT(f.log->take(), ElementsAre("key 'q' up", "key Ctrl up", "key Shift up", "key Alt up",
                                         "key Super up", "button middle up"));
}

TEST(X11DesktopInput, AFailedPressIsNotRememberedAndTheErrorIsWrapped) {
  Fixture f;
  f.log->failing = "button";
  f.log->failure = "simulating input failed: (BadWindow)";
  EXPECT_THAT(f.desktop->mouse_button(MouseButton::Left, cu::Press::Down),
              HasError("input failed: simulating input failed: (BadWindow)"));
  // With buttons working again, a remembered press would show as "button left up" in the list
  // below.
  f.log->failing.clear();
  f.log->take();
  ASSERT_THAT(f.desktop->release_all(), IsOk());
  EXPECT_THAT(f.log->take(), ElementsAre("key Ctrl up", "key Shift up", "key Alt up", "key Super up"));
}

TEST(X11DesktopInput, OpensTheServiceOnFirstUseAndRetriesAfterAFailedOpening) {
  Fixture f;
  (void)f.desktop->describe_backend();  // reads fixed facts only
  EXPECT_EQ(f.log->opened, 0);
  f.open_fails = true;
  EXPECT_THAT(f.desktop->get_cursor(),
              HasError("cannot open the input backend: the X server has no XTEST extension"));
  EXPECT_THAT(f.desktop->type_text("hi"),
              HasError("cannot open the input backend: the X server has no XTEST extension"));
  // Two operations made two attempts: a failed opening is not kept, so the next operation tries
  // again.
  EXPECT_EQ(f.log->opened, 2);
  f.open_fails = false;
  EXPECT_THAT(f.desktop->get_cursor(), IsOkAndHolds(cu::CursorPos{12, -34}));
  EXPECT_THAT(f.desktop->scroll_wheel(cu::ScrollDirection::Up, 3), IsOk());
  EXPECT_THAT(f.desktop->type_text("Hé"), IsOk());
  // The third opening succeeded and served the cursor, wheel and text calls alike.
  EXPECT_EQ(f.log->opened, 3);
  EXPECT_THAT(f.log->take(), ElementsAre("cursor", "wheel 3", "text Hé"));
}

// Even release_all is refused here. The headless fixture proves that the refusal comes before the
// opening, as its count stays at 0.
TEST(X11DesktopInput, SessionsWithoutInputRefuseBeforeTouchingTheService) {
  const std::string wayland_text =
      "Computer control is unavailable on this Wayland session: there is no XWayland DISPLAY and the "
      "RemoteDesktop portal backend is not in this build. Log in with \"Ubuntu on Xorg\" for full computer "
      "use.";
  Fixture wayland(SessionPlatform::Wayland);
  wayland.display_set = false;
  EXPECT_THAT(wayland.desktop->key_event(Key{.kind = KeyKind::Enter}, cu::Press::Down),
              HasError(wayland_text));
  EXPECT_THAT(wayland.desktop->move_cursor(1, 2), HasError(wayland_text));
  EXPECT_THAT(wayland.desktop->release_all(), HasError(wayland_text));
  // The missing DISPLAY adds one note: 5 without it, 4 once it is set.
  EXPECT_EQ(wayland.desktop->describe_backend().notes.size(), 5U);
  // DISPLAY is read anew on each call.
  wayland.display_set = true;
  EXPECT_THAT(wayland.desktop->key_event(Key{.kind = KeyKind::Enter}, cu::Press::Down), IsOk());
  EXPECT_EQ(wayland.desktop->describe_backend().notes.size(), 4U);

  // display_set keeps its default of true, so the headless refusal does not depend on it.
  Fixture headless(SessionPlatform::Headless);
  for (auto result : {headless.desktop->mouse_button(MouseButton::Left, cu::Press::Up),
                      headless.desktop->type_text("x"), headless.desktop->release_all()}) {
    EXPECT_THAT(result, HasError("No display server is reachable (DISPLAY and WAYLAND_DISPLAY are unset)."));
  }
  EXPECT_EQ(headless.log->opened, 0);
}

// The refused release_all returns an error but still drops 'k', so the later successful one sends
// only the four modifiers.
TEST(X11DesktopReleaseAll, ForgetsHeldInputEvenWhenTheSessionRefuses) {
  Fixture f(SessionPlatform::Wayland);
  ASSERT_THAT(f.desktop->key_event(Key::of_char(U'k'), cu::Press::Down), IsOk());
  f.display_set = false;
  EXPECT_FALSE(f.desktop->release_all());
  f.display_set = true;
  f.log->take();
  ASSERT_THAT(f.desktop->release_all(), IsOk());
  EXPECT_THAT(f.log->take(), ElementsAre("key Ctrl up", "key Shift up", "key Alt up", "key Super up"));
}

// Three threads press and release a key each and share the left button while this thread keeps
// releasing everything. The interleaving is unpredictable, so only the absence of duplicates is
// checked, not a sequence.
TEST(X11DesktopConcurrency, ReleaseAllRacesPressesWithoutLosingTheOneEntryRule) {
  Fixture f;
  std::atomic<bool> stop{false};
  std::vector<std::thread> pressers;
  for (int t = 0; t < 3; ++t) {
    pressers.emplace_back([&, t] {
      const Key key = Key::of_char(static_cast<char32_t>(U'a' + t));
      while (!stop) {
        (void)f.desktop->key_event(key, cu::Press::Down);
        (void)f.desktop->mouse_button(MouseButton::Left, cu::Press::Down);
        (void)f.desktop->key_event(key, cu::Press::Up);
      }
    });
  }
  for (int i = 0; i < 200; ++i)
    (void)f.desktop->release_all();
  stop = true;
  for (auto& t : pressers)
    t.join();
  // The threads have been joined, so after this the log is filled by the next release_all alone.
  f.log->take();
  ASSERT_THAT(f.desktop->release_all(), IsOk());
  // Whatever is still held is released once: no key or button twice.
  std::vector<std::string> lines = f.log->take();
  const std::vector<std::string> modifiers = {"key Ctrl up", "key Shift up", "key Alt up", "key Super up"};
  std::vector<std::string> rest(lines.begin(), lines.end());
  // The threads press only a, b and c, so these lines can come only from the fixed modifier
  // releases and say nothing about held keys.
  std::erase_if(rest, [&](const std::string& l) {
    return std::find(modifiers.begin(), modifiers.end(), l) != modifiers.end();
  });
  // Sorting brings equal lines together, so adjacent_find catches a duplicate wherever it stood.
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(std::adjacent_find(rest.begin(), rest.end()), rest.end());
  EXPECT_THAT(f.log->take(), IsEmpty());
}

}  // namespace
