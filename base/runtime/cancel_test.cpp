/*
 * Checks that a linked child follows either parent, never affects them, and keeps or loses its
 * link correctly when moved or destroyed. The single-threaded tests can read the flags right after
 * a stop, because request_stop runs the registered callbacks before it returns. The last two tests
 * repeat 200 rounds with real threads, since the interleavings they look for cannot be forced.
 */
#include "base/runtime/cancel.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace rt = tolvar::base::runtime;

TEST(LinkedStopSource, StopsWhenEitherParentStopsButNeverStopsItsParents) {
  enum class Stop { None, ParentA, ParentB, Both, Child };
  struct Case {
    const char* name;
    Stop stop;
    bool child_stopped;
  };
  const Case cases[] = {
      {"nothing stopped", Stop::None, false},    {"parent a stopped", Stop::ParentA, true},
      {"parent b stopped", Stop::ParentB, true}, {"both parents stopped", Stop::Both, true},
      {"child stopped", Stop::Child, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source a;
    std::stop_source b;
    rt::LinkedStopSource child(a.get_token(), b.get_token());
    if (c.stop == Stop::ParentA || c.stop == Stop::Both) a.request_stop();
    if (c.stop == Stop::ParentB || c.stop == Stop::Both) b.request_stop();
    if (c.stop == Stop::Child) {
      EXPECT_TRUE(child.request_stop());
    }
    EXPECT_EQ(child.token().stop_requested(), c.child_stopped);
    EXPECT_EQ(child.stop_requested(), c.child_stopped);
    // The parents must show only the stops made on them directly: in the "child stopped" case both
    // comparisons expect false.
    EXPECT_EQ(a.stop_requested(), c.stop == Stop::ParentA || c.stop == Stop::Both);
    EXPECT_EQ(b.stop_requested(), c.stop == Stop::ParentB || c.stop == Stop::Both);
  }
}

TEST(LinkedStopSource, ChildOfAStoppedParentStartsStopped) {
  std::stop_source stopped;
  stopped.request_stop();
  // The parent's callback runs inside the constructor, because its token is already stopped, so no
  // later event is needed.
  rt::LinkedStopSource child(std::stop_token{}, stopped.get_token());
  EXPECT_TRUE(child.stop_requested());
}

TEST(LinkedStopSource, SingleParentAndParentsThatCannotStop) {
  std::stop_source parent;
  rt::LinkedStopSource only_child(parent.get_token());
  rt::LinkedStopSource orphan(std::stop_token{}, std::stop_token{});
  parent.request_stop();
  EXPECT_TRUE(only_child.stop_requested());
  EXPECT_FALSE(orphan.stop_requested());
  // True means this call made the change, so the orphan was still live and can be stopped by hand.
  EXPECT_TRUE(orphan.request_stop());
}

// Destroying the child unregisters its callbacks: a parent stopped afterwards no longer reaches the child's
// stop state, which outlives the child through its tokens.
TEST(LinkedStopSource, DestroyedChildIsNoLongerReachedByItsParents) {
  std::stop_source parent;
  auto child = std::make_unique<rt::LinkedStopSource>(parent.get_token());
  std::stop_token token = child->token();
  bool reached = false;
  // Registered on the child's stop state, which `token` keeps alive after the child is gone.
  std::stop_callback on_stop(token, [&] { reached = true; });
  // Must come before the parent's stop; the other way round the callback would still be registered
  // and would stop `token`.
  child.reset();
  parent.request_stop();
  EXPECT_FALSE(token.stop_requested());
  EXPECT_FALSE(reached);
}

TEST(LinkedStopSource, StaysLinkedWhenMoved) {
  std::stop_source parent;
  rt::LinkedStopSource first(parent.get_token());
  // Taken before the moves: they hand on the same stop state, so this token must still see the
  // stop at the end.
  std::stop_token token = first.token();
  rt::LinkedStopSource moved(std::move(first));
  rt::LinkedStopSource assigned(std::stop_token{});
  assigned = std::move(moved);
  parent.request_stop();
  EXPECT_TRUE(assigned.stop_requested());
  EXPECT_TRUE(token.stop_requested());
}

// The parents are stopped at the same moment from two threads while a third waits on the child's token.
TEST(LinkedStopSource, ParentsStoppedConcurrentlyFromOtherThreadsWakeTheChildsWaiter) {
  for (int round = 0; round < 200; ++round) {
    std::stop_source a;
    std::stop_source b;
    rt::LinkedStopSource child(a.get_token(), b.get_token());
    std::mutex mutex;
    std::condition_variable_any cv;
    std::atomic<int> go{0};
    // The predicate is never true, so only a stop can end this wait, which then returns the
    // predicate's false.
    std::jthread waiter([&, token = child.token()] {
      std::unique_lock lock(mutex);
      EXPECT_FALSE(cv.wait(lock, token, [] { return false; }));
    });
    // A small barrier: each thread adds one and spins until it reads 2, so both stops start close
    // together.
    auto stopper = [&go](std::stop_source& parent) {
      go.fetch_add(1);
      while (go.load() < 2)
        std::this_thread::yield();
      parent.request_stop();
    };
    std::jthread stop_a(stopper, std::ref(a));
    std::jthread stop_b(stopper, std::ref(b));
    stop_a.join();
    stop_b.join();
    waiter.join();
    EXPECT_TRUE(child.stop_requested());
  }
}

// A child destroyed while both parents are being stopped on other threads: no callback may run into a
// destroyed child (the sanitizers watch this), and a child that lives on is stopped.
TEST(LinkedStopSource, ChildDestroyedWhileParentsStopOnOtherThreads) {
  for (int round = 0; round < 200; ++round) {
    std::stop_source a;
    std::stop_source b;
    auto doomed = std::make_unique<rt::LinkedStopSource>(a.get_token(), b.get_token());
    // Shares both parents with `doomed`, to show that unregistering one child's callbacks leaves
    // another's in place.
    rt::LinkedStopSource survivor(a.get_token(), b.get_token());
    std::jthread stop_a([&] { a.request_stop(); });
    std::jthread stop_b([&] { b.request_stop(); });
    // Not synchronised with the two stoppers, so it may fall before, during or after their
    // callbacks.
    doomed.reset();
    stop_a.join();
    stop_b.join();
    EXPECT_TRUE(survivor.stop_requested());
  }
}

}  // namespace
