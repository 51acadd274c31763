// Every kind of blocking wait of the kit, blocked for good and then cancelled from another thread: it must
// end promptly with WaitError::Cancelled, whether its own source is stopped or a parent of the linked
// token it waits on.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/runtime/blocking_pool.h"
#include "base/runtime/cancel.h"
#include "base/runtime/channel.h"
#include "base/runtime/manual_clock.h"
#include "base/runtime/oneshot.h"
#include "base/runtime/sleep.h"
#include "base/runtime/task_registry.h"
#include "base/runtime/watch.h"
#include "testing/blocking_waits.h"

namespace {

namespace rt = tolvar::base::runtime;
using namespace std::chrono_literals;

using tolvar::testing::kHangLimit;
using tolvar::testing::wait_for_stop;

using WaitFn = std::move_only_function<rt::WaitError(std::stop_token)>;

// A wait that nothing but its token can end, and a way to know it is asleep.
struct BlockedWait {
  // Move-only because some cases capture a Receiver, which cannot be copied. The closure owns what
  // the wait needs, so channels, pools and clocks live as long as this object.
  WaitFn wait;
  // Called from the test's thread after the wait was started on another one, and before the stop.
  std::function<void()> until_asleep;
};

// Reduces results of different value types to their error, so that all the waits fit one
// signature. A wait that completed is reported here, and Closed is returned so that the caller's
// comparison with Cancelled fails as well.
template <typename T>
rt::WaitError error_of(const std::expected<T, rt::WaitError>& result) {
  EXPECT_FALSE(result.has_value()) << "the wait completed instead of being cancelled";
  return result.has_value() ? rt::WaitError::Closed : result.error();
}

// There is no portable way to see that a thread sleeps on a condition variable; a short pause makes it
// most likely. The outcome must be Cancelled either way, so the pause decides only which path is tested.
void pause_briefly() {
  std::this_thread::sleep_for(5ms);
}

struct Case {
  const char* name;
  // A factory rather than a ready wait: each run needs fresh state, because running the wait may
  // use it up.
  std::function<BlockedWait()> make;
};

const Case kCases[] = {
    {"channel send while full",
     [] {
       auto [tx, rx] = rt::make_channel<int>(1);
       // Fills the only slot, so the send under test has to wait.
       EXPECT_TRUE(tx.send(0).has_value());
       // The receiver is kept alive on purpose: its destructor would end the send with Closed
       // instead of Cancelled.
       auto keep = std::make_shared<rt::Receiver<int>>(std::move(rx));
       return BlockedWait{
           [tx = std::move(tx), keep](std::stop_token t) mutable { return error_of(tx.send(1, t)); },
           pause_briefly};
     }},
    {"channel receive while empty",
     [] {
       auto [tx, rx] = rt::make_channel<int>(1);
       // `tx` is captured though the wait never uses it: without a sender, recv would return
       // Closed at once.
       return BlockedWait{[tx = std::move(tx), rx = std::move(rx)](std::stop_token t) mutable {
                            return error_of(rx.recv(t));
                          },
                          pause_briefly};
     }},
    {"one-shot receive",
     [] {
       auto [tx, rx] = rt::make_oneshot<int>();
       // The sending half is held in the closure for the same reason as in the channel case.
       return BlockedWait{[tx = std::move(tx), rx = std::move(rx)](std::stop_token t) mutable {
                            return error_of(rx.recv(t));
                          },
                          pause_briefly};
     }},
    {"watch wait for a change",
     [] {
       auto cell = rt::make_watch<int>(0);
       // Nothing writes to the cell after it is made, so no change can end the wait.
       return BlockedWait{[cell](std::stop_token t) { return error_of(cell.reader().wait_changed(0, t)); },
                          pause_briefly};
     }},
    {"watch wait for a value",
     [] {
       auto cell = rt::make_watch<int>(0);
       return BlockedWait{[cell](std::stop_token t) {
                            // The cell holds 0 and is never set, so the predicate v > 0 stays
                            // false.
                            return error_of(cell.reader().wait_until([](int v) { return v > 0; }, t));
                          },
                          pause_briefly};
     }},
    {"sleep on the steady clock",
     [] {
       return BlockedWait{
           [](std::stop_token t) { return error_of(rt::sleep_for(rt::steady_monotonic_clock(), 1h, t)); },
           pause_briefly};
     }},
    {"sleep on a manual clock",
     [] {
       // Nobody advances this clock, so the one-hour deadline is never reached. Both closures
       // share it: one sleeps on it, the other asks it whether a waiter has arrived, which
       // replaces the pause.
       auto clock = std::make_shared<rt::ManualClock>();
       return BlockedWait{
           [clock](std::stop_token t) { return error_of(rt::sleep_for(clock->monotonic(), 1h, t)); },
           [clock] { ASSERT_TRUE(clock->wait_for_waiters(1)); }};
     }},
    {"blocking job wait",
     [] {
       auto pool = std::make_shared<rt::BlockingPool>();
       // The job is given a function that runs until it is stopped, so it does not finish by
       // itself during the wait.
       auto job = std::make_shared<rt::Job<void>>(pool->submit(wait_for_stop));
       return BlockedWait{[pool, job](std::stop_token t) { return error_of(job->wait(t)); }, pause_briefly};
     }},
    {"blocking job wait with a deadline",
     [] {
       auto pool = std::make_shared<rt::BlockingPool>();
       auto job = std::make_shared<rt::Job<void>>(pool->submit(wait_for_stop));
       return BlockedWait{[pool, job](std::stop_token t) {
                            auto& clock = rt::steady_monotonic_clock();
                            // The deadline is computed when the wait starts, not when the case is
                            // made, and lies an hour ahead, so a prompt end cannot be a timeout.
                            return error_of(job->wait_until(clock, clock.now() + 1h, t));
                          },
                          pause_briefly};
     }},
    {"blocking job wait with a deadline on a manual clock",
     [] {
       auto clock = std::make_shared<rt::ManualClock>();
       auto pool = std::make_shared<rt::BlockingPool>();
       auto job = std::make_shared<rt::Job<void>>(pool->submit(wait_for_stop));
       return BlockedWait{
           [clock, pool, job](std::stop_token t) {
             // Deadline and wait use the same clock, since instants of different clocks cannot be
             // compared.
             return error_of(job->wait_until(clock->monotonic(), clock->monotonic().now() + 1h, t));
           },
           [clock] { ASSERT_TRUE(clock->wait_for_waiters(1)); }};
     }},
    {"task registry join",
     [] {
       auto tasks = std::make_shared<rt::TaskRegistry>();
       // Gives join_all a task that is still running, so that it has something to wait for.
       tasks->spawn("runs until stopped", wait_for_stop);
       return BlockedWait{[tasks](std::stop_token t) { return error_of(tasks->join_all(t)); }, pause_briefly};
     }},
};

// Names the source that gets stopped; the wait's token is chosen to match.
enum class StopThrough { OwnSource, FirstParent, SecondParent };

// Runs each wait once per way of stopping it: 11 waits and 3 ways make 33 runs, each with its own
// sources and state.
TEST(Cancellation, EveryKindOfWaitEndsWhenItsTokenIsStoppedFromAnotherThread) {
  const std::pair<const char*, StopThrough> ways[] = {
      {"own source", StopThrough::OwnSource},
      {"first parent of a linked token", StopThrough::FirstParent},
      {"second parent of a linked token", StopThrough::SecondParent},
  };
  for (const Case& c : kCases) {
    for (const auto& [way_name, way] : ways) {
      SCOPED_TRACE(std::string(c.name) + " / " + way_name);
      BlockedWait blocked = c.make();
      std::stop_source own;
      std::stop_source first;
      std::stop_source second;
      rt::LinkedStopSource linked(first.get_token(), second.get_token());
      // Only the own-source run waits on a plain token; the other two wait on the child and stop a
      // parent, so the stop has to pass through the link.
      std::stop_token token = way == StopThrough::OwnSource ? own.get_token() : linked.token();

      auto waiting = std::async(std::launch::async, [&] { return blocked.wait(token); });
      // Must come before the stopper starts. Otherwise the stop would often precede the wait, and
      // the run would only repeat what the next test covers.
      blocked.until_asleep();
      // Declared after the sources it refers to, so it is joined before they are destroyed.
      std::jthread stopper([&] {
        if (way == StopThrough::OwnSource) own.request_stop();
        if (way == StopThrough::FirstParent) first.request_stop();
        if (way == StopThrough::SecondParent) second.request_stop();
      });
      // Checked before get(), which has no time limit and would block without a message if the
      // wait hung.
      ASSERT_EQ(waiting.wait_for(kHangLimit), std::future_status::ready) << "the wait did not end";
      EXPECT_EQ(waiting.get(), rt::WaitError::Cancelled);
    }
  }
}

// A token stopped before the wait begins ends it at once, without blocking.
TEST(Cancellation, EveryKindOfWaitRefusesToBlockOnAStoppedToken) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BlockedWait blocked = c.make();
    std::stop_source stopped;
    stopped.request_stop();
    // Called directly on the test's thread, without until_asleep, because the wait is expected to
    // return without sleeping.
    EXPECT_EQ(blocked.wait(stopped.get_token()), rt::WaitError::Cancelled);
  }
}

}  // namespace
