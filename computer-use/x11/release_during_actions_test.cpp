// The emergency stop lets go of held input on its own thread while a computer call may be busy: typing a
// long text and waiting for its window to read it, holding a combo, waiting, dragging or settling before
// its screenshot. Its release_all must take effect while the call goes on, whatever the call is doing,
// and the call's stop must end each of its waits. On an X server of the test's own (the test runs under
// with-own-display.sh) with the real XTest typist; the waits are timed by a clock that the test never
// moves, so that nothing but a stop ends them however loaded the machine is, and a release_all that
// waited for the call would never come back. A window that never answers the typist's pings (a stopped
// program) must neither keep the input lock while typing waits for it nor leave events to pile up while
// the agent is idle.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "base/json/json.h"
#include "base/runtime/blocking_pool.h"
#include "base/runtime/manual_clock.h"
#include "base/text/utf8.h"
#include "computer-use/computer_call.h"
#include "computer-use/computer_tool.h"
#include "computer-use/desktop_handle.h"
#include "computer-use/x11/open_desktop.h"
#include "computer-use/x11/x_connection.h"
#include "records/computer_config.h"
#include "testing/blocking_waits.h"
#include "tools/tool_context.h"
#include "tools/tool_output.h"

namespace {

namespace cu = tolvar::computer_use;
namespace x11 = tolvar::computer_use::x11;
namespace json = tolvar::base::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using tolvar::testing::kHangLimit;

// How long a call may take to reach the wait that only a stop ends: typing the long text, the longest of
// them, reached it within 2.3 s alone and 4.5 s beside 16 busy loops (ASan, on a machine loaded by others
// besides), and took more than 10 s on a busier one. Only a call that never gets there waits it out.
constexpr auto kReachLimit = std::chrono::seconds(120);

std::string first_text(const tolvar::tools::ToolOutput& output) {
  for (const auto& part : output.parts) {
    if (const auto* text = std::get_if<tolvar::records::part::Text>(&part)) return text->text;
  }
  return {};
}

// A long text with capitals (Shift), tabs and line feeds and characters off the layout.
std::string long_text() {
  const std::vector<std::string> words = {"Hello",        "world,", "\u00e9t\u00e9", "\u65e5\u672c",
                                          "\u03b1\u03b2", "Zoo\t",  "\u20ac5\n",     "stop."};
  std::string text;
  for (std::size_t i = 0; text.size() < 3900; ++i)
    text += words[i % words.size()] + " ";
  return text;
}

// A window that says it answers pings and never does, as a program that is stopped (SIGSTOP) or hangs:
// it has the input focus while it lives.
class SilentWindow {
 public:
  SilentWindow() : m_x(x11::XConnection::open().value()) {
    xcb_connection_t* c = m_x->get();
    m_window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, m_window, m_x->root(), 0, 0, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, m_x->screen()->root_visual, 0, nullptr);
    const std::string title = "silent";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, m_window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    const xcb_atom_t ping = m_x->atom("_NET_WM_PING");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, m_window, m_x->atom("WM_PROTOCOLS"), XCB_ATOM_ATOM, 32, 1,
                        &ping);
    xcb_map_window(c, m_window);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, m_window, XCB_CURRENT_TIME);
    m_x->sync();
  }
  // Gone once this has returned: the server may close a connection, and its windows, after the next test
  // has begun, whose typist would then find the slots of this run still held for the window.
  ~SilentWindow() {
    xcb_destroy_window(m_x->get(), m_window);
    m_x->sync();
  }
  SilentWindow(const SilentWindow&) = delete;
  SilentWindow& operator=(const SilentWindow&) = delete;

 private:
  std::shared_ptr<x11::XConnection> m_x;
  xcb_window_t m_window = 0;
};

class ReleaseDuringActions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the X server of with-own-display.sh";
    config.max_long_edge = 640;
    config.takeover_guard = false;
    config.step_mode = false;
    // A receiver that does not answer is waited for until the clock says it has been silent too long,
    // which it never does.
    backend = x11::open_desktop_backend_with(x11::XTestOptions{.patience = std::chrono::seconds(30),
                                                               .close_wait = milliseconds(0),
                                                               .clock = &clock.monotonic(),
                                                               .events_taken = &events_taken});
    handle = std::make_shared<cu::DesktopHandle>(backend);
  }

  std::shared_ptr<cu::ComputerTool> tool() {
    return cu::new_computer_tool(handle, config,
                                 cu::ComputerRuntime{.pool = &pool, .clock = &clock.monotonic()});
  }

  // Runs the call `args` of `tool` on a thread of its own until it waits on the clock, which nothing but
  // a stop ends (up to kReachLimit): release_all must then come back, and succeed, while the call goes on.
  // Then stops the call, which must end. Gives the call's output.
  tolvar::tools::ToolOutput run_and_stop(const cu::ComputerTool& tool, const json::Value& args) {
    std::stop_source stop;
    auto call = std::async(std::launch::async,
                           [&] { return cu::computer_call(tool, args, context, stop.get_token()); });
    // Kept until the call has ended: a release that waits for the call comes back only then.
    std::future<std::expected<void, std::string>> released;
    if (clock.wait_for_waiters(1, kReachLimit)) {
      released = std::async(std::launch::async, [&] { return backend->release_all(); });
      if (released.wait_for(kHangLimit) == std::future_status::ready)
        EXPECT_TRUE(released.get().has_value());
      else
        ADD_FAILURE() << "release_all waited for the call";
      EXPECT_EQ(call.wait_for(milliseconds(0)), std::future_status::timeout)
          << "the call ended before it was stopped";
    } else {
      ADD_FAILURE() << "the call never waited on the clock";
    }
    stop.request_stop();
    if (call.wait_for(kHangLimit) != std::future_status::ready) {
      ADD_FAILURE() << "the stop did not end the call's wait";
      // Lets the wait end by its time, so that the test goes on.
      clock.advance(std::chrono::hours(1));
    }
    return call.get();
  }

  // Declared first: the typist and the tool wait on it until they go.
  tolvar::base::runtime::ManualClock clock;
  // Declared before the backend, whose typist counts here until it goes.
  std::atomic<std::uint64_t> events_taken = 0;
  std::shared_ptr<cu::DesktopBackend> backend;
  std::shared_ptr<cu::DesktopHandle> handle;
  tolvar::records::ComputerConfig config = tolvar::records::default_computer_config();
  tolvar::tools::ToolContext context{};
  // Declared last, so its threads are joined before the backend goes.
  tolvar::base::runtime::BlockingPool pool{tolvar::base::runtime::BlockingPool::Options{.max_threads = 4}};
};

TEST_F(ReleaseDuringActions, ReleaseAllTakesEffectAtOnceAndAStopEndsEveryWait) {
  struct Case {
    const char* what;
    json::Value args;
    bool step_mode;
    // The keys go to a window that never shows it read them: once they are out, the call waits for it.
    bool silent_receiver;
  };
  const Case cases[] = {
      {"typing a long text", json::Value{{"action", "type"}, {"text", long_text()}}, false, true},
      {"holding a combo", json::Value{{"action", "hold_key"}, {"combo", "shift+a"}, {"ms", 3000}}, false,
       false},
      {"waiting", json::Value{{"action", "wait"}, {"ms", 3000}}, false, false},
      {"dragging", json::Value{{"action", "left_click_drag"}, {"coordinate", json::Value::array({300, 200})}},
       false, false},
      {"settling before the screenshot",
       json::Value{{"action", "mouse_move"}, {"coordinate", json::Value::array({100, 100})}}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    config.step_mode = c.step_mode;
    config.settle_ms = 2000;
    auto computer = tool();
    // The input service is open already (its opening is no action's), and a screenshot maps the points.
    ASSERT_FALSE(
        cu::computer_call(*computer, json::Value{{"action", "cursor_position"}}, context, {}).is_error);
    ASSERT_FALSE(cu::computer_call(*computer, json::Value{{"action", "screenshot"}}, context, {}).is_error);
    std::optional<SilentWindow> silent;
    if (c.silent_receiver) silent.emplace();
    (void)run_and_stop(*computer, c.args);
  }
}

TEST_F(ReleaseDuringActions, TypingThatWaitsForAReceiverTakesNoLockAndStopsWithTheReason) {
  const SilentWindow silent;
  auto computer = tool();
  // More different characters off the layout than the keyboard has slots for: every slot is struck now,
  // for a window that has not shown it read them. The call then waits for the window to read them before
  // it answers, without the input lock, and a stop ends that wait.
  std::string ideographs;
  for (char32_t c = 0x4e00; c < 0x4e00 + 300; ++c)
    tolvar::base::text::append_utf8(ideographs, c);
  const auto first = run_and_stop(*computer, json::Value{{"action", "type"}, {"text", ideographs}});
  ASSERT_TRUE(first.is_error);
  ASSERT_THAT(first_text(first),
              ::testing::StartsWith("stopped after typing 152 characters: the keyboard has"));
  // Others still, by `type` and by `key`: the call waits for the window's answer, which it must do
  // without the input lock, and a stop ends the wait with the reason.
  const std::string waiting =
      "while waiting: the keys free for characters that the keyboard layout lacks all hold characters that "
      "the window \"silent\" has not yet shown that it has read";
  struct Case {
    json::Value args;
    std::string result;
  };
  const Case cases[] = {
      {json::Value{{"action", "type"}, {"text", "\u9fa0\u9fa1\u9fa2"}},
       "stopped after typing 0 characters " + waiting},
      {json::Value{{"action", "key"}, {"text", "ctrl+\u9fa3"}}, "stopped " + waiting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    const auto output = run_and_stop(*computer, c.args);
    EXPECT_TRUE(output.is_error);
    EXPECT_EQ(first_text(output), c.result);
  }
}

// While a ping to a window that never answers is out, the typist's connection receives every event about
// the root window's children, as well as the answer it waits for: on a busy desktop they must be taken
// as they come, not left to pile up until the agent next types.
TEST_F(ReleaseDuringActions, EventsThatComeWhileAReceiverIsSilentAreTakenWhileTheAgentIsIdle) {
  const SilentWindow silent;
  auto computer = tool();
  // A character off the layout: its slot went to the silent window, whose answer is now listened for (the
  // call waits for it until stopped).
  ASSERT_FALSE(run_and_stop(*computer, json::Value{{"action", "type"}, {"text", "\u9fa0"}}).is_error);
  const std::uint64_t before = events_taken;
  // Windows come and go while the agent does nothing: each is created, mapped, unmapped and destroyed.
  constexpr std::uint64_t kWindows = 200;
  constexpr std::uint64_t kEventsPerWindow = 4;
  const std::shared_ptr<x11::XConnection> desktop = x11::XConnection::open().value();
  xcb_connection_t* c = desktop->get();
  for (std::uint64_t i = 0; i < kWindows; ++i) {
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t override_redirect = 1;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, desktop->root(), 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT,
                      &override_redirect);
    xcb_map_window(c, window);
    xcb_unmap_window(c, window);
    xcb_destroy_window(c, window);
  }
  desktop->sync();
  // Waits for what the server has sent to come out of the connection; left in it, it never does.
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (events_taken - before < kWindows * kEventsPerWindow && Clock::now() < until)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_GE(events_taken - before, kWindows * kEventsPerWindow);
}

}  // namespace
