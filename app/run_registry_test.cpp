#include "app/run_registry.h"

#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace app = tolvar::app;
namespace tools = tolvar::tools;

struct Registered {
  std::stop_source stop;
  tools::PauseGate pause = tools::new_pause_gate();
};

// One run's controls reach only that run, and an unknown id is answered with false.
TEST(RunRegistry, ControlsReachOnlyTheNamedRun) {
  app::RunRegistry registry;
  Registered a;
  Registered b;
  registry.add("a", a.stop, a.pause);
  registry.add("b", b.stop, b.pause);

  EXPECT_TRUE(registry.pause("a", "Paused by the user"));
  EXPECT_TRUE(registry.pause("a", "another reason"));  // the first reason stays
  EXPECT_EQ(a.pause.pause_reason(), "Paused by the user");
  EXPECT_EQ(b.pause.pause_reason(), std::nullopt);

  EXPECT_TRUE(registry.resume("a"));
  EXPECT_EQ(a.pause.pause_reason(), std::nullopt);

  EXPECT_TRUE(registry.stop("b"));
  EXPECT_TRUE(b.stop.stop_requested());
  EXPECT_FALSE(a.stop.stop_requested());

  for (const char* unknown : {"", "c", "A"}) {
    SCOPED_TRACE(unknown);
    EXPECT_FALSE(registry.stop(unknown));
    EXPECT_FALSE(registry.pause(unknown, "x"));
    EXPECT_FALSE(registry.resume(unknown));
    EXPECT_FALSE(registry.contains(unknown));
  }

  registry.remove("b");
  registry.remove("b");  // gone already: nothing happens
  EXPECT_FALSE(registry.contains("b"));
  EXPECT_FALSE(registry.stop("b"));
  EXPECT_EQ(registry.size(), 1u);
}

// The first registration of an id holds: a second one with the same id does not replace its controls.
TEST(RunRegistry, FirstRegistrationOfAnIdHolds) {
  app::RunRegistry registry;
  Registered first;
  Registered second;
  registry.add("r", first.stop, first.pause);
  registry.add("r", second.stop, second.pause);
  EXPECT_TRUE(registry.stop("r"));
  EXPECT_TRUE(first.stop.stop_requested());
  EXPECT_FALSE(second.stop.stop_requested());
}

// stop_all stops every run registered, and leaves the entries for the runs to remove.
TEST(RunRegistry, StopAllStopsEveryRunAndKeepsTheEntries) {
  app::RunRegistry registry;
  std::vector<Registered> runs(3);
  for (std::size_t i = 0; i < runs.size(); ++i)
    registry.add("run-" + std::to_string(i), runs[i].stop, runs[i].pause);
  registry.stop_all();
  for (const Registered& run : runs)
    EXPECT_TRUE(run.stop.stop_requested());
  EXPECT_EQ(registry.size(), runs.size());
}

// Launches, ends, stops and pauses from many threads at once, as the commands, the emergency stop and
// the run tasks do: ThreadSanitizer sees every access, and every run registered when stop_all ran, and
// not removed before, is stopped.
TEST(RunRegistry, ConcurrentUseFromManyThreads) {
  app::RunRegistry registry;
  constexpr int kRuns = 200;
  std::vector<Registered> runs(kRuns);
  // Runs that stay registered until the end, so the final stop_all must reach them.
  for (int i = 0; i < kRuns; i += 2)
    registry.add("kept-" + std::to_string(i), runs[i].stop, runs[i].pause);
  {
    std::jthread launches([&] {
      for (int i = 1; i < kRuns; i += 2) {
        const std::string id = "brief-" + std::to_string(i);
        registry.add(id, runs[i].stop, runs[i].pause);
        registry.remove(id);
      }
    });
    std::jthread controls([&] {
      for (int i = 0; i < kRuns; ++i) {
        (void)registry.pause("kept-" + std::to_string(i), "Paused by the user");
        (void)registry.resume("kept-" + std::to_string(i));
        (void)registry.stop("brief-" + std::to_string(i));
        (void)registry.contains("brief-" + std::to_string(i));
      }
    });
    std::jthread estops([&] {
      for (int i = 0; i < 20; ++i)
        registry.stop_all();
    });
  }
  registry.stop_all();
  EXPECT_EQ(registry.size(), std::size_t{kRuns / 2});
  for (int i = 0; i < kRuns; i += 2) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(runs[i].stop.stop_requested());
    EXPECT_EQ(runs[i].pause.pause_reason(), std::nullopt);
  }
}

}  // namespace
