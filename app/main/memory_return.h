#pragma once
// What the program does so that the memory it frees goes back to the system over a long session.
//
// glibc keeps what a thread frees in that thread's arena, one of up to eight per core, and the
// program's threads come and go (a task, a run, a page's read each have one). By default the sizes
// that decide what goes back follow the largest block freed so far: once a block of some size has
// been freed, blocks up to that size (up to 32 MiB) come from the arenas too rather than being mapped
// apart, and an arena's free top is kept up to twice that. And malloc_trim gives back the free pages
// inside every arena but never the free top of any arena other than the main one. So what a burst
// freed (the pieces of histories that pages read slowly, long answers) stayed resident in arena after
// arena: over a 30-minute session of runs, page reads and locks the program grew from 86 to 112 MB in
// steps, its 18 arenas holding 51 MB while the heap in use stayed under 7 MB between the page reads.
// Measured in that session against the figure after its first 5 minutes: the periodic trim alone left
// it growing to 1.12 times, blocks of 256 KiB and more mapped apart alone to 1.18 times, two arenas
// (M_ARENA_MAX) to 1.29 times in 12 minutes.
//
// The sizes are held by fix_allocator_thresholds (allocator_sizes.h), the arenas trimmed by PeriodicTrim
// below.

#include <chrono>
#include <thread>

#include "base/runtime/clock.h"

namespace tolvar::app::program {

/// Every period, on a thread of its own, asks glibc to give back the free pages inside every arena
/// (malloc_trim). A trim holds each arena's lock in turn, about a millisecond in all in that session,
/// and the pages it gave back are faulted in afresh when next used, once per period at most.
class PeriodicTrim {
 public:
  static constexpr std::chrono::seconds kPeriod{30};

  /// Starts the thread; the first trim comes a period of `clock` from now. `trim` is for tests. A thread
  /// that cannot be started is logged, and nothing is trimmed. `clock` outlives the object.
  explicit PeriodicTrim(base::runtime::MonotonicClock& clock = base::runtime::steady_monotonic_clock(),
                        std::chrono::nanoseconds period = kPeriod, void (*trim)() = nullptr);
  /// Stops the thread, at once in the middle of a wait, and joins it.
  ~PeriodicTrim();
  PeriodicTrim(const PeriodicTrim&) = delete;
  PeriodicTrim& operator=(const PeriodicTrim&) = delete;

 private:
  std::jthread m_thread;
};

}  // namespace tolvar::app::program
