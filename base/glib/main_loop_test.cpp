#include "base/glib/main_loop.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/glib/signal.h"

namespace {

namespace glib = tolvar::base::glib;

// A context of the test's own, turned by hand: nothing here waits on a clock.
class MainLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { g_main_context_push_thread_default(m_context.get()); }
  void TearDown() override { g_main_context_pop_thread_default(m_context.get()); }

  /// Dispatches everything that is ready, without blocking.
  void turn() {
    while (g_main_context_iteration(m_context.get(), FALSE) != FALSE) {
    }
  }

  glib::Owned<GMainContext> m_context{g_main_context_new()};
};

TEST_F(MainLoopTest, PostedWorkRunsOnceOnTheLoopNeverInsideTheCaller) {
  std::vector<int> order;
  glib::post(m_context.get(), [&] { order.push_back(1); });
  order.push_back(0);
  turn();
  turn();
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
}

TEST_F(MainLoopTest, WorkLetGoBeforeItRanNeverRuns) {
  int runs = 0;
  auto source = glib::post_cancellable(m_context.get(), [&] { ++runs; });
  source.reset();
  turn();
  EXPECT_EQ(runs, 0);

  // Kept past its run, the handle lets go of a source that is already done.
  auto ran = glib::post_cancellable(m_context.get(), [&] { ++runs; });
  turn();
  ran.reset();
  EXPECT_EQ(runs, 1);
}

TEST_F(MainLoopTest, RepeatedWorkRunsUntilLetGo) {
  int runs = 0;
  auto every = glib::run_every(m_context.get(), std::chrono::milliseconds(0), [&] { ++runs; });
  while (runs < 3)
    g_main_context_iteration(m_context.get(), TRUE);
  every.reset();
  const int seen = runs;
  turn();
  EXPECT_EQ(runs, seen);
}

TEST_F(MainLoopTest, InvokeAndWaitReturnsWhatRanOnTheLoopThread) {
  glib::MainLoop loop(m_context.get());
  // Queued before the loop runs; the other thread's call waits for the loop to take it.
  std::thread caller;
  std::thread::id ran_on;
  int answer = 0;
  glib::post(m_context.get(), [&] {
    caller = std::thread([&] {
      answer = glib::invoke_and_wait(m_context.get(), [&] {
        ran_on = std::this_thread::get_id();
        return 42;
      });
      glib::post(m_context.get(), [&] { loop.quit(); });
    });
  });
  loop.run();
  caller.join();
  EXPECT_EQ(answer, 42);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // On the thread that owns the context, directly.
  g_main_context_acquire(m_context.get());
  glib::invoke_and_wait(m_context.get(), [&] { answer = 7; });
  g_main_context_release(m_context.get());
  EXPECT_EQ(answer, 7);
}

TEST(ConnectOwned, TheConnectionDeletesItsDataWhenTheObjectGoes) {
  struct Data {
    bool* deleted;
    ~Data() { *deleted = true; }
  };
  bool deleted = false;
  glib::ObjectPtr<GObject> object(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)));
  glib::connect_owned(
      object.get(), "notify", +[](GObject*, GParamSpec*, Data*) {}, std::make_unique<Data>(&deleted));
  EXPECT_FALSE(deleted);
  object.reset();
  EXPECT_TRUE(deleted);
}

}  // namespace
