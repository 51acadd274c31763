/*
 * Checks how DesktopJobs carries work to a desktop backend: which operations reach it, in what
 * order, and how failures, exceptions, a pool that has shut down and a cancelled wait come back to
 * the caller. The fixture joins a recording fake desktop to a real pool of at most two threads.
 * The fake keeps its calls as lines of text, which the tests compare with an expected trace.
 * Failures and panics are set on the fake by operation name, before the job runs or from the hook
 * that sees its calls.
 */
#include "computer-use/desktop_jobs.h"

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/runtime/blocking_pool.h"
#include "testing/desktop_fake.h"

namespace {

namespace cu = tolvar::computer_use;
namespace rt = tolvar::base::runtime;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tolvar::testing::RecordingDesktop;

class DesktopJobsTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  // Declared before `jobs`, which is given its address: members are destroyed in reverse order, so
  // the pool goes last of the two.
  rt::BlockingPool pool{rt::BlockingPool::Options{.max_threads = 2}};
  cu::DesktopJobs jobs{desktop, &pool};
};

TEST_F(DesktopJobsTest, InputSequencesRunWholeInOneJob) {
  struct Case {
    const char* what;
    std::function<std::expected<void, std::string>(const cu::DesktopJobs&)> run;
    const char* failing;  // the operation that fails, or null
    std::size_t after;    // how many of its calls succeed first
    std::vector<std::string> trace;
    bool ok;
  };
  const Case cases[] = {
      {"triple click",
       [](const cu::DesktopJobs& j) { return j.click_job(cu::MouseButton::Middle, 3); },
       nullptr,
       0,
       {"mouse_button middle down", "mouse_button middle up", "mouse_button middle down",
        "mouse_button middle up", "mouse_button middle down", "mouse_button middle up"},
       true},
      {"a click whose second press fails",
       [](const cu::DesktopJobs& j) { return j.click_job(cu::MouseButton::Left, 2); },
       "mouse_button",
       2,
       {"mouse_button left down", "mouse_button left up", "mouse_button left down"},
       false},
      {"no keys",
       [](const cu::DesktopJobs& j) { return j.keys_job({}, cu::Press::Down); },
       nullptr,
       0,
       {},
       true},
      {"keys in list order",
       [](const cu::DesktopJobs& j) {
         return j.keys_job({cu::Key{.kind = cu::KeyKind::Shift}, cu::Key::of_char(U'a')}, cu::Press::Up);
       },
       nullptr,
       0,
       {"key_event Shift up", "key_event 'a' up"},
       true},
      {"keys stop at the first failure",
       [](const cu::DesktopJobs& j) {
         return j.keys_job({cu::Key{.kind = cu::KeyKind::Ctrl}, cu::Key::function(5), cu::Key::of_char(U'x')},
                           cu::Press::Down);
       },
       "key_event",
       1,
       {"key_event Ctrl down", "key_event F5 down"},
       false},
      {"a tap",
       [](const cu::DesktopJobs& j) { return j.tap_job(cu::Key{.kind = cu::KeyKind::Tab}); },
       nullptr,
       0,
       {"key_event Tab down", "key_event Tab up"},
       true},
      {"a tap whose press fails",
       [](const cu::DesktopJobs& j) { return j.tap_job(cu::Key{.kind = cu::KeyKind::Enter}); },
       "key_event",
       0,
       {"key_event Enter down"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    desktop->clear_calls();
    std::size_t seen = 0;
    const std::string failing = c.failing ? c.failing : "";
    // The failure is armed from inside the hook and hits the very call being reported. With
    // `after` = 2 the count reads 0, 1, 2 over the calls of the double click, so the third one,
    // the second press, fails. `seen` moves only on lines that start with the failing operation.
    desktop->on_call([&](const std::string& line) {
      if (!failing.empty() && line.starts_with(failing) && seen++ == c.after)
        desktop->fail(failing, "input failed: no");
    });
    const auto result = c.run(jobs);
    // The hook refers to locals of this round, so it is removed before they go out of scope.
    desktop->on_call(nullptr);
    if (!failing.empty()) desktop->fail(failing, "");
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error(), "input failed: no");
    }
    // The exact trace also shows what is not sent: a failed press gets no matching release.
    EXPECT_EQ(desktop->calls(), c.trace);
  }
}

TEST_F(DesktopJobsTest, TheWindowSnapshotListsWindowsWithoutAForegroundWindow) {
  desktop->set_windows({cu::WindowInfo{.title = "a"}, cu::WindowInfo{.title = "b"}});
  auto snapshot = jobs.window_snapshot_job({});
  ASSERT_TRUE(snapshot.has_value());
  // Having no foreground window is an answer, not a failure: the snapshot succeeds and the window
  // list is still fetched.
  EXPECT_EQ(snapshot->foreground, std::nullopt);
  EXPECT_EQ(snapshot->windows.size(), 2U);
  EXPECT_THAT(desktop->calls(), ElementsAre("foreground_window", "list_windows"));
}

TEST_F(DesktopJobsTest, MonitorsAndCursorAreBothAsked) {
  desktop->fail("list_monitors", "cannot list monitors: gone");
  auto both = jobs.monitors_and_cursor_job({});
  // The pair succeeds although one half failed, because the monitors carry a result of their own.
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->monitors, std::unexpected(std::string("cannot list monitors: gone")));
  EXPECT_EQ(both->cursor, (cu::CursorPos{0, 0}));
}

TEST_F(DesktopJobsTest, AJobThatThrowsOrNeverRunsIsATaskFailure) {
  desktop->panic("type_text", "boom");
  // The text is built in layers: the panic "boom" becomes `job panicked: boom`, and the task
  // failure prefix goes in front.
  EXPECT_EQ(jobs.run_input([](cu::DesktopBackend& b) { return b.type_text("x"); }),
            std::unexpected(std::string("backend task failed: job panicked: boom")));
  desktop->panic("foreground_window", "lost");
  EXPECT_EQ(jobs.window_snapshot_job({}).error(), "backend task failed: job panicked: lost");

  // Comes last because the pool runs nothing after it; later work is reported as dropped instead
  // of leaving the caller waiting.
  pool.shutdown();
  EXPECT_EQ(jobs.run_input([](cu::DesktopBackend& b) { return b.move_cursor(1, 2); }),
            std::unexpected(std::string("backend task failed: job dropped before it ran")));
  EXPECT_EQ(jobs.run(&cu::DesktopBackend::get_cursor, {}),
            std::unexpected(std::string("backend task failed: job dropped before it ran")));
}

TEST_F(DesktopJobsTest, WithoutAPoolJobsRunOnTheCallingThread) {
  const cu::DesktopJobs inline_jobs(desktop, nullptr);
  EXPECT_TRUE(
      inline_jobs.run_input([](cu::DesktopBackend& b) { return b.scroll_wheel(cu::ScrollDirection::Up, 3); })
          .has_value());
  // An exception on the calling thread becomes the same error text as on a pool thread, and the
  // call that threw stays in the trace.
  desktop->panic("release_all", "boom");
  EXPECT_EQ(inline_jobs.run_input(&cu::DesktopBackend::release_all),
            std::unexpected(std::string("backend task failed: job panicked: boom")));
  EXPECT_THAT(desktop->calls(), ElementsAre("scroll_wheel up 3", "release_all"));
}

TEST_F(DesktopJobsTest, AnObservationWaitEndsWithItsTokenAndTheJobRunsOn) {
  std::stop_source stop;
  std::promise<void> job_started;
  std::promise<void> let_go;
  std::shared_future<void> released = let_go.get_future().share();
  desktop->on_call([&, released](const std::string& line) {
    if (line != "get_cursor") return;
    // From here the job is blocked until `let_go` is set, so run() can only come back through its
    // token.
    job_started.set_value();
    released.wait();
  });
  // The test's own thread is blocked in run(), so another one requests the stop, and only once the
  // job is known to be running.
  std::thread stopper([&] {
    job_started.get_future().wait();
    stop.request_stop();
  });
  EXPECT_EQ(jobs.run(&cu::DesktopBackend::get_cursor, stop.get_token()),
            std::unexpected(std::string("cancelled")));
  stopper.join();
  // Must come before the shutdown, which joins the job: one still waiting on `released` would
  // never end.
  let_go.set_value();
  pool.shutdown();  // joins the job, which went on to its end
  EXPECT_THAT(desktop->calls(), ElementsAre("get_cursor"));
}

}  // namespace
