#pragma once
// For tests of code that blocks: how long a test waits before it calls a wait hung, and a job that
// blocks until it is stopped.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace tolvar::testing {

// Long enough that only a wait that never ends can miss it, even under a sanitizer on a loaded machine.
inline constexpr auto kHangLimit = std::chrono::seconds(10);

// Blocks until `token` is stopped (at once if it already is).
inline void wait_for_stop(std::stop_token token) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait(lock, token, [] { return false; });
}

}  // namespace tolvar::testing
