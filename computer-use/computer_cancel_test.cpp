// A computer call abandoned at any moment (the run stopped, the call timed out, the emergency stop)
// leaves no key or button held.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "computer-use/computer_call.h"
#include "testing/computer_test_fixture.h"

namespace {

namespace cu = tolvar::computer_use;
using cu::test::text_of;
using ::testing::IsEmpty;

// Control actions that press something and let it go within the call.
const char* const kPressingActions[] = {
    R"({"action":"left_click","coordinate":[40,50],"combo":"ctrl+shift"})",
    R"({"action":"double_click","text":"alt"})",
    R"({"action":"triple_click","coordinate":[1,1]})",
    R"({"action":"left_click_drag","start_coordinate":[10,10],"coordinate":[130,70]})",
    R"({"action":"left_click_drag","coordinate":[130,70]})",
    R"({"action":"hold_key","combo":"ctrl+alt+t","ms":300})",
    R"({"action":"key","combo":"ctrl+a Delete shift+Tab super+F4"})",
    R"({"action":"type","text":"first line\tcell\r\nsecond line, long enough for two chunks\n"})",
    R"({"action":"scroll","coordinate":[300,200],"direction":"up","amount":4})",
    R"({"action":"mouse_move","coordinate":[9,9]})",
};

class ComputerCancelTest : public cu::test::ComputerFixture {
 protected:
  ComputerCancelTest() {
    // The settle screenshot and the takeover guard add waits and backend calls to stop in.
    config.step_mode = true;
    config.settle_ms = 50;
    config.takeover_guard = true;
    small_screen();
  }
};

TEST_F(ComputerCancelTest, AStopAtAnyBackendCallOrSleepLeavesNothingHeld) {
  std::vector<const char*> actions(std::begin(kPressingActions), std::end(kPressingActions));
  // A button that was to stay held is let go when its call is abandoned.
  actions.push_back(R"({"action":"left_mouse_down"})");
  for (const char* args : actions) {
    auto tool = tool_with_screenshot();
    ASSERT_FALSE(call(*tool, args).is_error) << args;
    const std::size_t steps = desktop->calls().size();
    (void)desktop->release_all();
    for (std::size_t stop_at = 0; stop_at < steps; ++stop_at) {
      desktop->clear_calls();
      // An observation job that the stop cut loose runs on after the call has returned and may still call
      // the hook, so the hook owns what it touches.
      struct Stopper {
        std::stop_source stop;
        std::mutex mutex;
        std::size_t seen = 0;
        std::string stopped_at;
      };
      auto stopper = std::make_shared<Stopper>();
      desktop->on_call([stopper, stop_at](const std::string& line) {
        std::lock_guard lock(stopper->mutex);
        if (stopper->seen++ == stop_at) {
          stopper->stopped_at = line;
          stopper->stop.request_stop();
        }
      });
      const auto output = call(*tool, args, stopper->stop.get_token());
      desktop->on_call(nullptr);
      std::string stopped_at;
      {
        std::lock_guard lock(stopper->mutex);
        stopped_at = stopper->stopped_at;
      }
      SCOPED_TRACE(::testing::Message() << args << " stopped at call " << stop_at << " (" << stopped_at
                                        << "): " << text_of(output));
      EXPECT_THAT(desktop->held(), IsEmpty());
      (void)desktop->release_all();
    }
  }
}

TEST_F(ComputerCancelTest, AThousandStopsFromAnotherThreadLeaveNothingHeld) {
  // The settle screenshot is left out: encoding it a thousand times would make up most of the time, and
  // the test above stops inside it.
  config.takeover_guard = false;
  config.step_mode = false;
  auto tool = tool_with_screenshot();
  std::mt19937 random(20261215);
  // The stop is aimed at a random point of the trace, but lands wherever the call has got to by then.
  std::uniform_int_distribution<std::size_t> stop_after(0, 32);
  const std::size_t actions = std::size(kPressingActions);
  for (int round = 0; round < 1000; ++round) {
    const char* args = kPressingActions[static_cast<std::size_t>(round) % actions];
    std::stop_source stop;
    std::atomic<bool> done{false};
    tolvar::tools::ToolOutput output;
    std::thread calling([&] {
      output = call(*tool, args, stop.get_token());
      done = true;
    });
    const std::size_t target = stop_after(random);
    while (!done && desktop->calls().size() < target)
      std::this_thread::yield();
    stop.request_stop();
    calling.join();
    SCOPED_TRACE(::testing::Message() << "round " << round << ", " << args << ": " << text_of(output));
    ASSERT_THAT(desktop->held(), IsEmpty());
    desktop->clear_calls();
  }
}

TEST_F(ComputerCancelTest, TheNextCallActsOnlyAfterTheAbandonedOneLetGo) {
  // The action lock is held until the abandoned call has released everything, so the call of another
  // run that waits for it never acts while a key of the abandoned call is down.
  config.takeover_guard = false;
  auto first = tool_with_screenshot();
  auto second = make_tool();
  std::stop_source stop;
  std::thread other_run;
  tolvar::tools::ToolOutput later;
  desktop->on_call([&](const std::string& line) {
    if (line != "sleep 300 ms" || other_run.joinable()) return;
    stop.request_stop();
    other_run = std::thread([&] { later = call(*second, R"({"action":"type","text":"a"})"); });
    while (handle->action_lock.waiting() == 0)
      std::this_thread::yield();
  });
  (void)call(*first, R"({"action":"hold_key","combo":"shift","ms":300})", stop.get_token());
  other_run.join();
  desktop->on_call(nullptr);
  EXPECT_FALSE(later.is_error) << text_of(later);
  const std::vector<std::string> calls = desktop->calls();
  const auto released = std::find(calls.begin(), calls.end(), "release_all");
  const auto typed = std::find(calls.begin(), calls.end(), "type_text \"a\"");
  ASSERT_NE(released, calls.end());
  ASSERT_NE(typed, calls.end());
  EXPECT_LT(released, typed);
  EXPECT_THAT(desktop->held(), IsEmpty());
}

}  // namespace
